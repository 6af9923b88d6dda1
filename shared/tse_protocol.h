// Fixed values of the signing protocol between the register and the signing service `orlimo`, and the
// setting keys both read them from. Constants only; safe from any thread.
#pragma once

#include <string_view>

namespace shared {

// Settings section of the signing device and the signing protocol.
inline constexpr char kTseSection[] = "TSE";
// Key of the Authorization prefix: five characters, the last one ":", in lower case (the service lower-
// cases the received value before comparing). A secret: never logged or shown.
inline constexpr char kAuthorizationPrefixKey[] = "AUTH";
// The Authorization prefix when the setting is absent; the same in the register and the service.
inline constexpr std::string_view kAuthorizationPrefixDefault = "orl1:";
// Key of the folder that holds the software TSE device; default: "TSE-DEVICE" beside the program.
inline constexpr char kDeviceFolderKey[] = "DEVICE";
inline constexpr char kDeviceFolderDefaultName[] = "TSE-DEVICE";
// The port on which the service listens.
inline constexpr unsigned short kSigningPort = 8002;

}  // namespace shared
