#!/usr/bin/python3
"""The real program as a screen reader user meets it: driven by the keyboard only (key events
synthesised through the accessibility registry) and read only through the accessibility bus
(AT-SPI), from the first start to an unlock after a lock.

    keyboard_and_screen_reader.py <program>

Runs inside run_in_desktop_session.sh, which provides the display, the buses and a fresh home.
"""

import os
import subprocess
import sys
import time

import pyatspi

MASTER_PASSWORD = "Vz-Lector#Pantalla-2024"
WRONG_PASSWORD = "no-es-la-clave"
SITE = "Banco Accesible"
USER = "ana.accesible@example.com"
PASSWORD = "Clave-Segura#2024"
NOTES = ["Primera linea de notas", "Segunda linea de notas"]

XK_TAB = 0xFF09
XK_RETURN = 0xFF0D
XK_ESCAPE = 0xFF1B
XK_BACKSPACE = 0xFF08

SHOWING = pyatspi.STATE_SHOWING
FOCUSED = pyatspi.STATE_FOCUSED
FOCUSABLE = pyatspi.STATE_FOCUSABLE


class Failure(Exception):
    pass


def log(text):
    print(text, flush=True)


def wait_for(what, probe, timeout=30.0):
    """Polls `probe` until it answers something true, and returns that."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            answer = probe()
        except Exception:  # an object that went away between two calls: ask again
            answer = None
        if answer:
            return answer
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.05)


# --- reading --------------------------------------------------------------------------------------

def states(node):
    return node.getState()


def walk(node, shown_only=True):
    """Every node under `node` (itself included) in reading order, hidden branches left out."""
    if node is None:
        return
    if shown_only and node.getRoleName() != "application" and not states(node).contains(SHOWING):
        return
    yield node
    for index in range(node.childCount):
        yield from walk(node.getChildAtIndex(index), shown_only)


def find_all(root, role=None, name=None, where=None):
    found = []
    for node in walk(root):
        if role is not None and node.getRoleName() != role:
            continue
        if name is not None and node.name != name:
            continue
        if where is not None and not where(node):
            continue
        found.append(node)
    return found


def find(root, role=None, name=None, where=None):
    nodes = find_all(root, role, name, where)
    return nodes[0] if nodes else None


def focused(root):
    """The deepest focused node that can take the keyboard."""
    nodes = [n for n in walk(root) if states(n).contains(FOCUSED) and states(n).contains(FOCUSABLE)]
    return nodes[-1] if nodes else None


def describe(node):
    if node is None:
        return "nothing"
    return "%s %r" % (node.getRoleName(), node.name)


def text_of(node):
    text = node.queryText()
    return text.getText(0, text.characterCount)


def top_dialog(app):
    dialogs = find_all(app, role="dialog")
    return dialogs[-1] if dialogs else None


def notice(app):
    alert = find(app, role="alert")
    return alert.name if alert is not None else None


# --- the keyboard ---------------------------------------------------------------------------------

def press(keysym):
    pyatspi.Registry.generateKeyboardEvent(keysym, None, pyatspi.KEY_SYM)
    time.sleep(0.05)


def type_text(text):
    for character in text:
        press(ord(character))  # a Latin-1 character's keysym is its code
    time.sleep(0.1)


def erase(count):
    for _ in range(count):
        press(XK_BACKSPACE)


def identity(node):
    """What tells one node from another between two readings."""
    if node is None:
        return None
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return (node.getRoleName(), node.name, box.x, box.y, box.width, box.height)


def tab_to(app, what, is_it, limit=25):
    """Presses Tab until the focused node is the one wanted; fails after `limit` presses. Each press
    is followed until the keyboard has moved, so that no press is taken for another."""
    visited = []
    for _ in range(limit):
        node = wait_for("a focused node", lambda: focused(app), timeout=5)
        if is_it(node):
            return node
        visited.append(describe(node))
        before = identity(node)
        press(XK_TAB)
        wait_for("the keyboard to leave " + describe(node), lambda: identity(focused(app)) != before, timeout=5)
    raise Failure("Tab never reached %s; it went through %s" % (what, ", ".join(visited)))


def tab_to_named(app, role, name):
    return tab_to(app, "%s %r" % (role, name), lambda n: is_node(n, role, name))


def is_node(node, role, name):
    return node is not None and node.getRoleName() == role and node.name == name


def expect_focus(app, role, name):
    def probe():
        node = focused(app)
        return node if is_node(node, role, name) else None
    return wait_for("%s %r to take the keyboard" % (role, name), probe, timeout=15)


def check(condition, message):
    if not condition:
        raise Failure(message)


# --- the walk-through -----------------------------------------------------------------------------

def start(program):
    child = subprocess.Popen([program], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    desktop = pyatspi.Registry.getDesktop(0)
    app = wait_for("the program on the accessibility bus",
                   lambda: next((a for a in desktop if a is not None and a.name == "VazuziZadaz"), None))
    window = wait_for("its window", lambda: find(app, role="frame", name="Vazuzi Zadaz"))
    # No window manager gives the window the keyboard: xdotool does what one would.
    subprocess.run(["xdotool", "search", "--sync", "--pid", str(child.pid), "--name", "Vazuzi Zadaz",
                    "windowfocus", "--sync"], check=True, timeout=30, stdout=subprocess.DEVNULL)
    wait_for("the window to be active", lambda: states(window).contains(pyatspi.STATE_ACTIVE))
    return child, app


def create_vault(app):
    log("welcome")
    expect_focus(app, "push button", "Crear Nueva Bóveda Local")
    press(XK_RETURN)

    log("setup")
    expect_focus(app, "password text", "Contraseña Maestra")
    type_text(MASTER_PASSWORD)
    meter = wait_for("the strength bar", lambda: find(app, role="progress bar", name="Seguridad de la contraseña"))
    rating = meter.description
    check(rating in ("Fuerte", "Muy Fuerte"), "the strength bar says %r" % rating)
    log("  strength: %s (%s)" % (rating, meter.queryValue().currentValue))
    press(XK_TAB)
    expect_focus(app, "password text", "Confirmar Contraseña")
    type_text(MASTER_PASSWORD)
    tab_to_named(app, "push button", "Guardar y Continuar")
    press(XK_RETURN)


def add_entry(app):
    log("home")
    expect_focus(app, "text", "Buscar por sitio o usuario")
    tab_to_named(app, "push button", "Agregar")
    press(XK_RETURN)
    sheet = wait_for("the add sheet", lambda: find(app, role="dialog", name="Agregar"))
    check(states(sheet).contains(pyatspi.STATE_MODAL), "the sheet is not modal")
    expect_focus(app, "push button", "Nueva Contraseña")
    press(XK_RETURN)

    log("form")
    wait_for("the form", lambda: find(app, role="dialog", name="Agregar Nueva Contraseña"))
    # The home page under the dialog is out of reach: neither its title nor its buttons are found.
    check(find(app, role="push button", name="Ajustes") is None and find(app, name="Gestor de Contraseñas") is None,
          "the page under the form is still reachable")
    expect_focus(app, "text", "Sitio Web o App")
    type_text(SITE)
    tab_to_named(app, "text", "Usuario / Email")
    type_text(USER)
    tab_to_named(app, "password text", "Contraseña")
    type_text(PASSWORD)
    tab_to_named(app, "text", "Notas (opcional)")
    type_text(NOTES[0])
    press(XK_RETURN)
    type_text(NOTES[1])
    press(XK_TAB)
    expect_focus(app, "combo box", "Categoría")
    tab_to_named(app, "push button", "Guardar")
    press(XK_RETURN)
    wait_for("the form to close", lambda: find(app, role="dialog", name="Agregar Nueva Contraseña") is None)


def find_and_open(app):
    log("search")
    tab_to_named(app, "text", "Buscar por sitio o usuario")
    type_text("accesible")
    lst = wait_for("the list", lambda: find(app, role="list", name="Contraseñas"))
    wait_for("one row found", lambda: [c.name for c in find_all(lst, role="list item")] == [SITE])
    tab_to(app, "the list", lambda n: n.getRoleName() in ("list", "list item"))
    press(XK_RETURN)

    log("details")
    details = wait_for("the details", lambda: find(app, role="dialog", name=SITE))
    values = {n.description: n for n in find_all(details, role="label") if n.description}
    check(values.get("Usuario") is not None, "no user name value; values: %r" % sorted(values))
    user = values["Usuario"]
    check(user.name == USER, "the user name reads %r" % user.name)
    check(text_of(user) == USER, "the user name's text reads %r" % text_of(user))
    notes = values.get("Notas")
    check(notes is not None, "no notes value")
    lines = text_of(notes).split("\n")
    check(lines == NOTES, "the notes read %r" % lines)
    log("  user: %s; notes: %r" % (user.name, lines))
    password = values.get("Contraseña")
    check(password is not None and password.name == "•" * len(PASSWORD), "the password is not shown masked")
    return details


def copy_password(app, details):
    log("copy")
    tab_to_named(app, "push button", "Copiar contraseña")
    check(find(details, role="push button", name="Copiar usuario") is not None, "no \"Copiar usuario\" button")
    press(XK_RETURN)
    wait_for("the copy notice", lambda: notice(app) == "Contraseña copiado. Se borrará en 50 segundos.")
    copied = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True, timeout=10)
    check(copied.stdout == PASSWORD, "the clipboard holds %r" % copied.stdout)
    press(XK_ESCAPE)
    wait_for("the details to close", lambda: top_dialog(app) is None)


def lock(app):
    log("lock")
    tab_to_named(app, "push button", "Ajustes")
    press(XK_RETURN)
    tab_to_named(app, "push button", "Bloquear aplicación")
    press(XK_RETURN)


def unlock(app):
    log("login")
    expect_focus(app, "password text", "Contraseña Maestra")
    type_text(WRONG_PASSWORD)
    press(XK_RETURN)
    expected = "Contraseña maestra incorrecta."
    try:
        wait_for("the wrong-password notice", lambda: notice(app) == expected)
    except Failure:
        raise Failure("the notice reads %r" % notice(app))
    log("  notice: %s" % expected)
    expect_focus(app, "password text", "Contraseña Maestra")
    erase(len(WRONG_PASSWORD))
    type_text(MASTER_PASSWORD)
    press(XK_RETURN)
    lst = wait_for("the list after the unlock", lambda: find(app, role="list", name="Contraseñas"), timeout=60)
    wait_for("the entry listed", lambda: [c.name for c in find_all(lst, role="list item")] == [SITE])


def main():
    program = sys.argv[1]
    started = time.monotonic()
    child, app = start(program)
    try:
        create_vault(app)
        add_entry(app)
        details = find_and_open(app)
        copy_password(app, details)
        lock(app)
        unlock(app)
    except Failure as failure:
        log("FAILED: %s" % failure)
        log("focused: %s" % describe(focused(app)))
        log("what a screen reader finds now:")
        for node in walk(app):
            log("  %s desc=%r" % (describe(node), node.description))
        output = stop(child)
        log("--- program output\n" + output)
        return 1
    stop(child)
    log("passed in %.1f s" % (time.monotonic() - started))
    return 0


def stop(child):
    child.terminate()
    try:
        output, _ = child.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        child.kill()
        output, _ = child.communicate()
    return output.decode(errors="replace")


if __name__ == "__main__":
    sys.exit(main())
