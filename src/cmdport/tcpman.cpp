#include "cmdport/tcpman.h"

void* TCPMan_task(void*) { return nullptr; }
void TCPMan_requestStop() {}
