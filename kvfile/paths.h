// paths.h - the device's layout as kvfile sees it, in one place for the
// programs and their tests.
//
// The two settings paths are the device's links into /config; the factory
// copies lie in the web server's directory.  The shell commands of a factory
// restore and the file that glibc keeps the named semaphore in are derived
// from these names at compile time, so that no name is written twice.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace paths {

// A text as an array of its bytes and its terminating zero.
template <size_t N>
constexpr std::array<char, N> text(const char (&s)[N])
{
	std::array<char, N> a{};
	for (size_t i = 0; i < N; i++)
		a[i] = s[i];
	return a;
}

template <size_t N>
constexpr const std::array<char, N> &text(const std::array<char, N> &a)
{
	return a;
}

template <size_t... N>
constexpr auto join_texts(const std::array<char, N> &...s)
{
	std::array<char, (N + ...) - sizeof...(N) + 1> out{};
	size_t at = 0;
	auto append = [&](const auto &t) {
		for (size_t i = 0; i + 1 < t.size(); i++)
			out[at++] = t[i];
	};
	(append(s), ...);
	out[at] = '\0';
	return out;
}

// The texts (string literals or results of join), joined, as one
// zero-terminated array.
template <class... T>
constexpr auto join(const T &...s)
{
	return join_texts(text(s)...);
}

constexpr char cgi_name[] = "cgi_config.bin";
constexpr char net_name[] = "net_config.bin";
constexpr char settings_dir[] = "/customer/wifi/";
constexpr char config_dir[] = "/config/";
constexpr char factory_dir[] = "/customer/wifi/webserver/www/cgi-bin/";

// The settings paths the front end passes to the store (TYPE 0 and any other).
constexpr auto cgi = join(settings_dir, cgi_name);
constexpr auto net = join(settings_dir, net_name);
// The files those links lead to, and the factory copies.
constexpr auto cgi_copy = join(config_dir, cgi_name);
constexpr auto net_copy = join(config_dir, net_name);
constexpr auto cgi_factory = join(factory_dir, cgi_name);
constexpr auto net_factory = join(factory_dir, net_name);

// The store lock, and the files that kvfile keeps beside it in /dev/shm.
constexpr char shm_dir[] = "/dev/shm/";
constexpr char sem_name[] = "sem_kvfile";
constexpr auto sem_file = join(shm_dir, "sem.", sem_name);  // where glibc keeps it
constexpr auto command_lock = join(shm_dir, "kvfile.lock");
constexpr auto holder = join(shm_dir, "kvfile.holder");

static_assert(std::string_view(cgi.data()) == "/customer/wifi/cgi_config.bin");
static_assert(std::string_view(sem_file.data()) == "/dev/shm/sem.sem_kvfile");

} // namespace paths
