#pragma once

// libyarvel is built with hidden symbol visibility; the public classes and
// functions opt back in with this macro.
#define YARVEL_API __attribute__((visibility("default")))
