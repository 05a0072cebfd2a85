#!/usr/bin/python3
"""Takes the screenshot the AppStream metainfo shows: the program with a slide open, under an X
server (run it inside xvfb-run with a 1400x900 screen).

    screenshot.py PROGRAM SLIDE OUT.png

Waits until the program has opened the slide (its settings list it) and the screen has stopped
changing, then saves the screen. Private configuration and cache folders; exits 1 on failure.
"""
import os
import subprocess
import sys
import tempfile
import time

from PIL import ImageChops, ImageGrab

TIMEOUT_S = 120
STABLE_GRABS = 3


def main():
    program, slide, out = sys.argv[1:4]
    slide = os.path.abspath(slide)
    with tempfile.TemporaryDirectory() as scratch:
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(scratch, 'config'),
                   XDG_CACHE_HOME=os.path.join(scratch, 'cache'), XDG_RUNTIME_DIR=scratch)
        env.pop('QT_QPA_PLATFORM', None)
        env.pop('LUMENFIELD_DEV', None)
        os.chmod(scratch, 0o700)
        settings = os.path.join(scratch, 'config', 'Lumenfield', 'Lumenfield.conf')
        proc = subprocess.Popen([program, slide], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + TIMEOUT_S
            previous, same = None, 0
            while same < STABLE_GRABS:
                if proc.poll() is not None:
                    sys.exit('screenshot: the program ended: ' + proc.stderr.read().decode(errors='replace'))
                if time.monotonic() > deadline:
                    sys.exit('screenshot: the slide did not show within %d s' % TIMEOUT_S)
                time.sleep(0.25)
                if not os.path.exists(settings) or slide not in open(settings, encoding='utf-8').read():
                    continue
                image = ImageGrab.grab(xdisplay=os.environ['DISPLAY']).convert('RGB')
                same = same + 1 if previous is not None and ImageChops.difference(image, previous).getbbox() is None else 0
                previous = image
            lo, hi = zip(*previous.getextrema())
            if lo == hi:
                sys.exit('screenshot: the screen is blank')
            previous.save(out)
        finally:
            proc.terminate()
            proc.wait(30)


if __name__ == '__main__':
    main()
