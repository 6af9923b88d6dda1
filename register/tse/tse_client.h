// The register's side of the signing device, as far as the start-up needs it.
// Seam: the driver set-up, the signing and the client of the signing service come with the TSE client;
// until then the register runs without signing. One thread.
#pragma once

namespace reg {

// The service presence check: true when the signing service runs on this computer. The service program
// is not installed beside the register yet, so the check answers false without a message.
bool ORLIMO();

// The start-up check of the signing device: true when signing is possible. Sets CTSEID on success.
// Seam: answers false (the register books unsigned and CTSEID stays "TSE-OFFLINE").
bool ISTSE();

}  // namespace reg
