#pragma once

namespace hrd {

// The desktop systems the client runs on. Rules that differ by system take
// the platform as an argument so that every system's rule can be tested here.
enum class Platform { Windows, MacOS, Linux };

Platform current_platform();

}  // namespace hrd
