#include "commands/bam_tview_main.h"

#include "commands/bam_tview.h"
#include "commands/bam_tview_curses.h"
#include "commands/bam_tview_html.h"

int bam_tview_main(int argc, char* argv[])
{
    // Named here rather than added to a table by each front end as the program starts: nothing
    // would name their files then, and the linker leaves a file of a static archive out unless
    // something does.
    static const tview_front_end* const fronts[] = {&html_front_end, &text_front_end, &curses_front_end};
    return bam_tview_run(argc, argv, fronts, (int)(sizeof fronts / sizeof fronts[0]));
}
