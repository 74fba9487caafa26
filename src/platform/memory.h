// The process's heap.
#pragma once

namespace platform {

// Keeps the heap to a few arenas shared by every thread, so that what many
// short-lived threads (one per connection) freed can be given back once
// they are gone, instead of staying spread over an arena per thread. Call
// it before those threads start; on Windows it does nothing.
void ShareHeapArenas();

// Gives the heap's free memory back to the system; on Windows it does
// nothing.
void ReturnFreeMemory();

}  // namespace platform
