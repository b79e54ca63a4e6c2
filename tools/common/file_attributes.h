// Carrying a file's access control list and extended attributes over to the
// file that replaces it.
#pragma once

#include <string>

namespace kavo_tools {

// Gives the file `to` the access ACL and the extended attributes of the
// file `from` (neither a symbolic link). File capabilities are not carried
// over: new contents do not inherit privileges, as a write would drop them
// too. A filesystem without ACLs or extended attributes is no failure;
// anything else that cannot be read or set is: false with the reason.
bool copyAttributes(const std::string& from, const std::string& to, std::string& error);

}  // namespace kavo_tools
