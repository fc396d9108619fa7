# install_relative_links(<dir> <target> <name>...)
#
# Installs each <name> into <dir> (a GNUInstallDirs directory such as
# ${CMAKE_INSTALL_BINDIR}, relative to the prefix or absolute) as a symbolic
# link to the plain file name <target> beside it, so that the installed tree
# can be moved or staged under DESTDIR as a whole.
function(install_relative_links dir target)
  string(REPLACE ";" " " names "${ARGN}")
  install(CODE "
    set(dir \"${dir}\")
    if(NOT IS_ABSOLUTE \"\${dir}\")
      set(dir \"\${CMAKE_INSTALL_PREFIX}/\${dir}\")
    endif()
    foreach(name ${names})
      set(link \"\$ENV{DESTDIR}\${dir}/\${name}\")
      message(STATUS \"Installing: \${link} -> ${target}\")
      file(CREATE_LINK ${target} \"\${link}\" SYMBOLIC)
    endforeach()
  ")
endfunction()
