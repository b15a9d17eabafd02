#pragma once
// Whether this process started the Windows Sockets library (WSAStartup) for the listener, so the
// service's stop control knows to call WSACleanup. Always false on POSIX.

namespace keso::http {

bool socket_library_started();

}  // namespace keso::http
