"""What the project's Python scripts and black-box tests share, one module a
job. A script imports harness.boot first (signal handlers, standard streams,
site, main()); everything else is imported for what it defines:

    boot         the start and end of a script: signals, statuses, messages,
                 main(), clean_up()
    files        this run's temporary folder, pictures, output files and folders
    environment  a child's environment (the two rules files), its X authority,
                 RT_SDL_LIBDIR checked, the sanitizers' settings
    processes    children, short commands, load-scaled time limits, the build
    sdl          which SDL the children load
    hints        the SDL hints that change how frames are drawn, per SDL line
    x11          a private Xvfb, the program's window, its close request
    shimlog      the shim's log and the rate lines
    runs         the program run to its end: bare, fake, forward
    wayland      a private headless compositor and the forward run on it
    browser      the web build, its page's server, headless Chromium

The verbs: to spawn is to start a child owned by the clean-up; to launch is
to spawn the program (ended by SIGKILL); to run or call is to spawn a short
command and wait for its end (its output captured, or passed through). To
end a child is to signal its process group, then kill it; stop() ends what
an object started (a server, a compositor client) and removes its files;
close() lets go of files and descriptors; release() lets go of what was
reserved (a display number, a uid); clean_up() ends and removes everything.
request_close() asks the program's window to close, as a window manager's
close button does.
"""
