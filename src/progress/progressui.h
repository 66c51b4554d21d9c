// The door between the update driver and the progress display. The worker
// thread reports through UpdateProgressUI and QuitProgressUI; the main thread
// initialises the toolkit and shows the window.
#ifndef QUP_PROGRESS_PROGRESSUI_H_
#define QUP_PROGRESS_PROGRESSUI_H_

// First call of the program: keeps argv[0] and lets the toolkit take its own
// options out of the argument vector. Always returns 0.
int InitProgressUI(int* argc, char*** argv);

// Main thread, once: waits half a second, then shows the window unless the
// run has ended or passed half of its progress. Returns -1 without a display
// or when the window cannot be set up, 0 otherwise.
int ShowProgressUI();

// Worker thread: stores the progress in percent.
void UpdateProgressUI(float percent);

// Worker thread: asks the window to go away.
void QuitProgressUI();

#endif  // QUP_PROGRESS_PROGRESSUI_H_
