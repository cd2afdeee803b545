#pragma once

// Process entry: brings the controller up and runs the supervisor loop.
int start(int argc, char** argv);
