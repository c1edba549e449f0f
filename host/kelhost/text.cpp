/*
 * Passes Echo's text and limit straight on to kelEcho.
 */
#include "kelHost.h"
#include "cli.h"

namespace kelhost {

std::string Echo(const std::string& text, size_t limit) { return kelEcho(text, limit); }

}  // namespace kelhost
