// Memory exhaustion inside BoringSSL's callbacks. BoringSSL calls our pipes
// and callbacks from C frames that a C++ exception must not cross: those
// callbacks catch std::bad_alloc, note it for the thread and report a
// failure to BoringSSL; the engine call that drove BoringSSL throws it again
// once BoringSSL has returned, and the binding turns it into MemoryError.
#pragma once

namespace velk {

void note_allocation_failure() noexcept;

// Whether a callback on this thread noted one since the last question.
bool take_allocation_failure() noexcept;

// Throws std::bad_alloc when take_allocation_failure() says so.
void rethrow_allocation_failure();

}  // namespace velk
