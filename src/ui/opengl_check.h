#pragma once
// Whether the viewer should use an OpenGL viewport, and a memory of that answer between runs.
//
// Finding out means creating an OpenGL context, which loads the whole driver. Where the answer is
// "no" (no OpenGL, or only a software rasteriser such as llvmpipe) that load is pure start-up
// cost, about 130 ms of processor time under Mesa's llvmpipe, so a "no" is remembered for the
// same display set-up for a week. A "yes" is always checked again: the viewport will load the
// driver anyway, and a stale "yes" on a machine that lost its OpenGL would leave a blank view.
#include <QString>
#include <cstdint>
#include <functional>

namespace lumenfield {

// True when an OpenGL context comes up on a hardware renderer whose texture limit holds a pixmap
// of `max_display_size` pixels. Always false on the offscreen and minimal platforms.
bool opengl_widgets_usable(int max_display_size);

// opengl_widgets_usable, answered from the remembered verdict when that allows it.
bool opengl_viewport_wanted(int max_display_size);

namespace opengl_check_detail {

// What identifies a display set-up: the Qt platform and version, the program version, the largest
// pixmap and the environment variables that choose a display or an OpenGL driver.
QString setup_key(int max_display_size);

// The verdict for `key`: the remembered "no" in `file` when it is for the same key and younger
// than a week at `now_seconds`, else `probe()`, whose answer is then written to `file`. A missing,
// unreadable or damaged file counts as no verdict.
bool remembered_verdict(const QString& file, const QString& key, int64_t now_seconds,
                        const std::function<bool()>& probe);

}  // namespace opengl_check_detail

}  // namespace lumenfield
