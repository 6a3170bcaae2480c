#!/usr/bin/python3
"""The application's main window page as assistive technology reads it over AT-SPI: what a user
sees of it, hidden panels left out, without any hook in the application.

Usage: page.py text           the page's texts in document order, one a line
       page.py button NAME    the screen position "X Y" of the middle of the page's button NAME
Exits 1 with a message when the window or the button is not there."""
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi

APPLICATION = "tamlo-connect"
WINDOW = "Quorin Rededez"


def find(node, wanted):
    """The first node below `node` (itself included) for which wanted(node) holds, depth first."""
    if wanted(node):
        return node
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None and (found := find(child, wanted)) is not None:
            return found
    return None


def document():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_name() != APPLICATION:
            continue
        page = find(app, lambda node: node.get_role() == Atspi.Role.DOCUMENT_WEB and node.get_name() == WINDOW)
        if page is not None:
            return page
    sys.exit("no %s page of %s on the accessibility bus" % (WINDOW, APPLICATION))


def texts(node, out):
    """The texts of the leaves below `node`: paragraphs, headings and the like carry their text."""
    if node.get_child_count() == 0 and "Text" in node.get_interfaces():
        content = Atspi.Text.get_text(node, 0, -1).strip()
        if content:
            out.append(content)
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            texts(child, out)
    return out


def main(argv):
    Atspi.set_timeout(2000, 5000)
    if argv == ["text"]:
        for line in texts(document(), []):
            print(line)
    elif len(argv) == 2 and argv[0] == "button":
        button = find(document(), lambda node: node.get_role() == Atspi.Role.PUSH_BUTTON and node.get_name() == argv[1])
        if button is None:
            sys.exit("no button %r on the page" % argv[1])
        box = button.get_extents(Atspi.CoordType.SCREEN)
        print(box.x + box.width // 2, box.y + box.height // 2)
    else:
        sys.exit(__doc__)


main(sys.argv[1:])
