/* A clipboard manager of the kind desktops run, speaking only the freedesktop protocol: it owns
 * CLIPBOARD_MANAGER; asked to SAVE_TARGETS by the application that owns CLIPBOARD (GTK does this
 * when an application shuts down), it copies the clipboard's UTF8_STRING, answers, and from then
 * on serves that text as CLIPBOARD itself.
 *   clipboard_keeper   prints "READY", then "SAVED <text>" for each copy it keeps */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
    Display* d = XOpenDisplay(NULL);
    if (!d) return 2;
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    Atom manager = XInternAtom(d, "CLIPBOARD_MANAGER", False);
    Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    Atom save_targets = XInternAtom(d, "SAVE_TARGETS", False);
    Atom targets = XInternAtom(d, "TARGETS", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom kept_property = XInternAtom(d, "KEEPER_COPY", False);
    XSetSelectionOwner(d, manager, w, CurrentTime);
    if (XGetSelectionOwner(d, manager) != w) return 3;
    printf("READY\n");
    fflush(stdout);

    char* kept = NULL;
    XSelectionRequestEvent saving = {0};  /* the SAVE_TARGETS request being answered */
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == SelectionRequest) {
            XSelectionRequestEvent* r = &e.xselectionrequest;
            XSelectionEvent answer = {SelectionNotify, 0, True, d, r->requestor, r->selection, r->target, None, r->time};
            if (r->selection == manager && r->target == save_targets) {
                saving = *r;
                XConvertSelection(d, clipboard, utf8, kept_property, w, CurrentTime);
                continue;  /* answered once the copy is in */
            }
            if (r->selection == clipboard && kept && r->target == utf8) {
                XChangeProperty(d, r->requestor, r->property, utf8, 8, PropModeReplace, (unsigned char*)kept,
                                (int)strlen(kept));
                answer.property = r->property;
            } else if (r->target == targets) {
                Atom offered[2] = {targets, r->selection == manager ? save_targets : utf8};
                XChangeProperty(d, r->requestor, r->property, XA_ATOM, 32, PropModeReplace, (unsigned char*)offered, 2);
                answer.property = r->property;
            }
            XSendEvent(d, r->requestor, False, 0, (XEvent*)&answer);
            XFlush(d);
        } else if (e.type == SelectionNotify && e.xselection.selection == clipboard && saving.requestor) {
            if (e.xselection.property != None) {
                Atom type;
                int format;
                unsigned long count, after;
                unsigned char* data = NULL;
                if (XGetWindowProperty(d, w, kept_property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                                       &after, &data) == Success && data) {
                    free(kept);
                    kept = strndup((const char*)data, count);
                    XFree(data);
                }
            }
            XSelectionEvent answer = {SelectionNotify, 0, True, d, saving.requestor, saving.selection,
                                      saving.target, kept ? saving.property : None, saving.time};
            XSendEvent(d, saving.requestor, False, 0, (XEvent*)&answer);
            if (kept) XSetSelectionOwner(d, clipboard, w, CurrentTime);
            XFlush(d);
            printf("SAVED %s\n", kept ? kept : "");
            fflush(stdout);
            saving.requestor = 0;
        }
    }
}
