#ifndef COMMANDS_BAM_TVIEW_CURSES_H
#define COMMANDS_BAM_TVIEW_CURSES_H

// The interactive front end of the viewer: the screen drawn on the terminal with curses, and a
// key loop that scrolls, jumps, switches display modes and shows a goto and a help window,
// redrawing the window after every command. Curses starts in curses_tv_init and ends in
// curses_destroy; in between the terminal is in cbreak, no-echo, keypad mode.

#include "commands/bam_tview.h"

// A new state drawing on the terminal, or null after "Calloc failed\n", or with errno ENOMEM when
// memory cannot hold curses' screens. A terminal curses does not know ends the process with
// "Error opening terminal: <TERM>.", status 1. base_tv_init runs before curses starts, so its
// failures end the process with the terminal untouched. Its operations throw std::bad_alloc when
// a line of text cannot be formatted for want of memory.
tview* curses_tv_init(const char* fn, const char* fn_fa, const char* samples);

// The front end of curses_tv_init, for every -d letter the other front ends do not take.
extern const tview_front_end curses_front_end;

#endif
