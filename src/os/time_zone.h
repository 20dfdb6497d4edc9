#pragma once
// The local time zone.

#include <string>

namespace pm::os {

// The IANA name of the local time zone ("Europe/Paris"); empty when it cannot be told. Read
// anew on every call, so a change of zone shows at once. Any thread.
// Platform: Linux: GLib's identifier of the local zone (TZ, else /etc/localtime), else the
// target of the /etc/localtime link.
std::string local_time_zone();

}  // namespace pm::os
