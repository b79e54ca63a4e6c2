// ACLs and extended attributes of a replaced file (see file_attributes.h),
// copied by libacl and libattr as cp and the like copy them.
#include "file_attributes.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>

namespace kavo_tools {
namespace {

// The first failure that the libraries report, other than a filesystem
// that does not support what is copied. Messages name the replaced file,
// not the temporary one.
struct Failure : error_context {
    std::string from, to, text;
};

extern "C" void noteFailure(error_context* context, const char* format, ...) {
    const int code = errno;
    auto* failure = static_cast<Failure*>(context);
    if (code == ENOTSUP || !failure->text.empty()) return;
    char what[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(what, sizeof what, format, args);
    va_end(args);
    failure->text = std::string(what) + ": " + std::strerror(code);
}

extern "C" const char* displayName(error_context* context, const char* name) {
    const auto* failure = static_cast<Failure*>(context);
    return name == failure->to ? failure->from.c_str() : name;
}

// The attributes that cp --preserve=xattr copies, less file capabilities
// (and the ACL, which perm_copy_file copies).
extern "C" int attributeToCopy(const char* name, error_context* context) {
    return std::strcmp(name, "security.capability") != 0 &&
           attr_copy_check_permissions(name, context);
}

}  // namespace

bool copyAttributes(const std::string& from, const std::string& to, std::string& error) {
    Failure failure;
    failure.error = noteFailure;
    failure.quote = displayName;
    failure.quote_free = nullptr;
    failure.from = from;
    failure.to = to;
    perm_copy_file(from.c_str(), to.c_str(), &failure);
    attr_copy_file(from.c_str(), to.c_str(), attributeToCopy, &failure);
    if (failure.text.empty()) return true;
    error = failure.text;
    return false;
}

}  // namespace kavo_tools
