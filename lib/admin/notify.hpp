// admin/notify.hpp: telling the service manager how the service stands, by
// systemd's notification protocol: one datagram of "KEY=VALUE" lines sent to
// the AF_UNIX socket named by $NOTIFY_SOCKET (a path, or "@name" for the
// abstract namespace).
//
//   admin::Notify("READY=1");                        // serving
//   admin::Notify("RELOADING=1\nMONOTONIC_USEC=" + admin::MonotonicUsec());
//   admin::Notify("STOPPING=1");
//
// Without $NOTIFY_SOCKET (not started by systemd, or Type= is not notify)
// Notify does nothing and returns false. It never blocks and never throws; a
// datagram that cannot be sent is dropped (false). Safe from any thread.
//
// Errors: Notify gives false when nothing was sent; nothing throws.
#pragma once

#include <string>
#include <string_view>

namespace admin {

bool Notify(std::string_view state);

// CLOCK_MONOTONIC in microseconds, as RELOADING=1 is to carry it.
std::string MonotonicUsec();

}  // namespace admin
