// SignalMask, on Windows: nothing. There are no signal masks; console events come to the
// console control handler on a thread of the system's (win/Signals.cpp), and a runtime
// thread needs no setting to keep out of their way.
