// The coordinator's lines that operators, their scripts and the tests read word for word.
// Keep each letter as it is, the Italian words and the typos included: a script matches them.
//
// Every other line is written freely where it is printed. The format strings are char arrays,
// so a format-checked Printf still checks each one's arguments.
#pragma once

namespace dryx::text {

// Start-up and the named calls.
inline constexpr char kListening[] = "Listening on %s, UDP port %u.\n";
inline constexpr char kAdaptiveModeLine[] =
    "Scheduling: adaptive (measured speeds, finer steps, rebalancing while it pays off).\n";
inline constexpr char kCalledNamed[] = "Called %zu named %s.\n";

// The scene files of the request being prepared.
inline constexpr char kSelectedFile[] = "Selected file: %s (%s)\n";
inline constexpr char kRemovedFile[] = "Removed file: %s\n";
// The New Request form's refusal (the window's message box and the console's line).
inline constexpr char kFormErrorText[] = "Errore nella compilazione dei parametri! Ricontrollare!";

// Slaves arriving, refused, failing, resting.
inline constexpr char kNewSlave[] = "New Slave arrived (%s).\n";
inline constexpr char kRecvfromError[] = "Errore %d su recvfrom (%d)\n";
inline constexpr char kNotAdmittedAddress[] =
    "Slave %s not admitted: its address is not among the allowed ones.\n";
inline constexpr char kNotAdmittedPower[] =
    "Slave %s not admitted: power %u is not between 1 and 2147483647.\n";
inline constexpr char kNotAdmittedTableFull[] =
    "Slave %s not admitted: the Slave Table is full (64 slaves).\n";
inline constexpr char kSlaveRestartedRestOver[] = "Slave %s has restarted: its rest is over.\n";
inline constexpr char kSlaveRestarted[] = "Slave %s has restarted.\n";
inline constexpr char kSlaveSaidFailed[] = "Slave %s said it has failed.\n";
inline constexpr char kSlaveHasFailed[] = "Slave %s has failed!\n";
inline constexpr char kSlaveNotListening[] =
    "Slave %s is not listening: its port is unreachable.\n";
inline constexpr char kCallingAgain[] = "Calling slave %s again: it was removed for silence.\n";
inline constexpr char kSlaveRests[] = "Slave %s failed %d jobs in a row: it rests for %d s.\n";
inline constexpr char kSlaveRested[] = "Slave %s has rested: it is given work again.\n";
inline constexpr char kQuitMessage[] = "Sending %s quit message.\n";
inline constexpr char kSlaveTableNotInitialized[] = "Slave Table not initialized.\n";
inline constexpr char kSlaveTableRow[] = "Host %s at position %d with actual power = %d.\n";

// Requests and their jobs.
inline constexpr char kRequestPending[] = "New Request %u (%ux%u) is pending [NO FREE SLAVES]...\n";
inline constexpr char kRequestWorking[] = "New Request %u (%ux%u) is now working...\n";
inline constexpr char kRequestCancelling[] = "Request %u is being cancelled.\n";
inline constexpr char kRequestHasFailed[] = "Request %u has failed: %s\n";
// The preview window's caption of a failed request (no line end: it is a caption).
inline constexpr char kRequestFailedCaption[] = "Request %u has failed, check files!";
inline constexpr char kJobNoThread[] = "Job %u could not be started: no thread.\n";
inline constexpr char kJobNoSlot[] = "Job %u has no JobTable slot.\n";
inline constexpr char kFileSizeMismatch[] = "Warning: File size mismatch in file %s\n";
inline constexpr char kTransmitError[] = "Error %d transmitting file %s.\n";
inline constexpr char kConnectError[] = "Error %d: can't connect TCP socket to slave.\n";
inline constexpr char kReadError[] = "Error %d: can't read from TCP socket.\n";
inline constexpr char kSlaveLostJob[] =
    "Slave %s no longer had job %u (REQUESTFAILED only to a copy of RENDER): the job's rows from "
    "%d are rendered again.\n";

// Trace lines whose odd words are quoted as they are.
inline constexpr char kSchedulerReleasing[] = "Scheduler relasing lock on global\n";
inline constexpr char kJobStoppedEvent[] = "JobStopped_Event Detected  & Scheduler acquired lock\n";
inline constexpr char kJobStoppedByScheduler[] =
    "Job stopped by scheduler, because there's a new free slave. Scheduler'last line = %d, "
    "Slave's last line = %d.\n";

// The console front end's answers that scripts wait for.
inline constexpr char kRequestAccepted[] = "Request %u accepted.\n";
inline constexpr char kRequestFinished[] = "Request %u finished.\n";
inline constexpr char kRequestNotFinished[] = "Request %u not finished.\n";
inline constexpr char kRequestNotFinishedInterrupted[] =
    "Request %u not finished (wait interrupted).\n";
inline constexpr char kSlavesCount[] = "%u slaves.\n";
inline constexpr char kSaved[] = "Saved request %u to %s.\n";
inline constexpr char kCouldNotSave[] = "Could not save request %u to %s: %s\n";
inline constexpr char kSlavesHeading[] = "Slaves:";
inline constexpr char kStopped[] = "Stopped.\n";

}  // namespace dryx::text
