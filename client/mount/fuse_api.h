// The libfuse version this code is written against.
#pragma once

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>
