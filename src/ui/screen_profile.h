#pragma once
// Core knows no windowing system, so the UI tells the machine profile about the primary screen.

namespace lumenfield {

// Hands the primary screen's logical size and logical dpi to the shared HardwareDetector. Must run
// after the QApplication exists and before the profile is first measured; later calls change
// nothing. Without a screen the profile keeps 0 x 0 at 96 dpi.
void hand_primary_screen_to_machine_profile();

}  // namespace lumenfield
