#pragma once
// Which features of the window this build carries. A control whose feature is absent stays
// disabled (and says so in its tool tip) instead of offering something that does nothing; each
// feature switches its own flag on when it lands.
class QAction;
class QWidget;

namespace lumenfield::features {

inline constexpr bool IMAGE_DISPLAY = true;     // viewer pipeline, plane navigation, metadata panel
inline constexpr bool FOLDER_BROWSING = true;   // open folder, folder list, Prev / Next
inline constexpr bool REMOTE_OPEN = true;       // open from link, cloud folders, download cache
inline constexpr bool VIEWER_TOOLS = true;      // ruler, region selection, outlines
inline constexpr bool TIFF_EXPORT = true;       // export as TIFF (menu command and its shortcut)
inline constexpr bool SHARE_PACKAGE = true;
inline constexpr bool ACCOUNT = true;           // sign-in (Help menu account entry)
inline constexpr bool ANNOTATIONS = true;       // annotations and saved selections
inline constexpr bool AI_ANALYSIS = true;
inline constexpr bool SUPPORT = true;
inline constexpr bool UPDATES = true;

inline constexpr const char* NOT_BUILT_TIP = "Not available in this build yet";

// Disables a control of a feature this build lacks and gives it NOT_BUILT_TIP as its tool tip
// (and, for a menu entry, its status tip).
void show_not_built(QWidget* control);
void show_not_built(QAction* entry);

}  // namespace lumenfield::features
