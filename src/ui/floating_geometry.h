#pragma once
// Where the floating tools sit over the viewer area: the launcher pair ("Support" in the
// bottom-right corner, "AI Analysis" above it) and the support drawer. All rectangles are in the
// viewer container's contents rectangle; `nav_height` is the navigation bar's height while it
// shows, else 0.
#include <QRect>
#include <QSize>
#include <algorithm>

namespace lumenfield::floating_geometry {

inline constexpr int SUPPORT_LAUNCHER_WIDTH = 128;
inline constexpr int AI_LAUNCHER_WIDTH = 148;
inline constexpr int LAUNCHER_HEIGHT = 48;
inline constexpr int EDGE_MIN = 14;

inline QRect support_launcher_rect(QSize area, int nav_height) {
    const int x = std::max(EDGE_MIN, area.width() - 22 - SUPPORT_LAUNCHER_WIDTH);
    const int y = std::max(EDGE_MIN, area.height() - (18 + nav_height) - LAUNCHER_HEIGHT);
    return {x, y, SUPPORT_LAUNCHER_WIDTH, LAUNCHER_HEIGHT};
}

// Above the "Support" launcher, right-aligned with it; beside it when there is no room above.
inline QRect ai_launcher_rect(QSize area, int nav_height) {
    const QRect support = support_launcher_rect(area, nav_height);
    int x = std::max(EDGE_MIN, support.left() + support.width() - AI_LAUNCHER_WIDTH);
    int y = support.top() - LAUNCHER_HEIGHT - 10;
    if (y < EDGE_MIN) {
        x = std::max(EDGE_MIN, support.left() - AI_LAUNCHER_WIDTH - 10);
        y = support.top();
    }
    return {x, y, AI_LAUNCHER_WIDTH, LAUNCHER_HEIGHT};
}

// While an image is shown the launchers shrink to two small buttons side by side in the
// bottom-right corner, so they cover as little of the picture as they can; the scale bar sits in
// the bottom-left corner, where nothing floats.
inline constexpr int COMPACT_SUPPORT_WIDTH = 44;
inline constexpr int COMPACT_AI_WIDTH = 52;
inline constexpr int COMPACT_HEIGHT = 32;

inline QRect compact_support_launcher_rect(QSize area, int nav_height) {
    const int x = std::max(EDGE_MIN, area.width() - 12 - COMPACT_SUPPORT_WIDTH);
    const int y = std::max(EDGE_MIN, area.height() - (10 + nav_height) - COMPACT_HEIGHT);
    return {x, y, COMPACT_SUPPORT_WIDTH, COMPACT_HEIGHT};
}

inline QRect compact_ai_launcher_rect(QSize area, int nav_height) {
    const QRect support = compact_support_launcher_rect(area, nav_height);
    return {std::max(EDGE_MIN, support.left() - 8 - COMPACT_AI_WIDTH), support.top(), COMPACT_AI_WIDTH, COMPACT_HEIGHT};
}

// The drawer docked 18 px from the right edge when shown, just outside it when hidden; at most
// 380 x 520, and on short areas pushed down by a fifth of the height it leaves free.
inline QRect support_drawer_rect(QSize area, int nav_height, bool shown) {
    const int max_height = std::max(300, area.height() - 18 - (18 + nav_height));
    const int height = std::min(520, max_height);
    const int width = std::min(380, std::max(300, area.width() - 32));
    const int y = std::max(EDGE_MIN, 18 + std::max(0, (max_height - height) / 5));
    const int x = shown ? std::max(12, area.width() - 18 - width) : area.width() + 24;
    return {x, y, width, height};
}

}  // namespace lumenfield::floating_geometry
