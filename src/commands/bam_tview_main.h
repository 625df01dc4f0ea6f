#ifndef COMMANDS_BAM_TVIEW_MAIN_H
#define COMMANDS_BAM_TVIEW_MAIN_H

// The tview command's entry: the viewer (bam_tview) with its three front ends, the HTML page and
// the text (bam_tview_html) and the interactive screen (bam_tview_curses). It stands above both
// so that the viewer and its front ends do not depend on each other in a loop.

// bam_tview_run over every front end; its results and statuses are bam_tview_run's.
int bam_tview_main(int argc, char* argv[]);

#endif
