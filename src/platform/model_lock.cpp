/*
 * One process-wide lock, constructed on the first call to model_lock().
 */
#include "platform/model_lock.h"

OwnedRecursiveMutex& model_lock()
{
    static OwnedRecursiveMutex m;
    return m;
}
