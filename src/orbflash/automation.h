// SPDX-License-Identifier: MIT
/*
 * Hooks through which scripts and end-to-end tests drive the real program without a user:
 *
 *   ORBFLASH_AUTOCLOSE_DIALOGS  (any value) a critical box of a failed start is printed on
 *                               standard error and closed at once instead of waiting.
 *   ORBFLASH_TEST_UPLOAD=FILE   as soon as the selected board accepts an upload, the
 *                               window's upload command runs with FILE in place of the
 *                               file dialog; when the board is idle again the program
 *                               quits, with code 0 when the board took the firmware and 3
 *                               when the upload failed. It gives up with code 4 after
 *                               ORBFLASH_TEST_TIMEOUT milliseconds (default 120000).
 *   ORBFLASH_TEST_QUIT_DURING_UPLOAD  (any value, with ORBFLASH_TEST_UPLOAD) the window is
 *                               closed as soon as the upload reports progress; the quit
 *                               question is printed on standard error and answered yes.
 *
 * Without these variables nothing here has any effect.
 */

#ifndef ORBFLASH_AUTOMATION_H
#define ORBFLASH_AUTOMATION_H

class UpdaterWindow;

/* True when ORBFLASH_AUTOCLOSE_DIALOGS is set. */
bool automationAutoCloseDialogs();
/* Installs the ORBFLASH_TEST_UPLOAD hook on @window when the variable is set. */
void installAutomation(UpdaterWindow *window);

#endif
