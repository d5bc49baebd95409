#pragma once
// One row of the process table: a plain record of the platform layer.
#include "Platform/ProcessRecords.h"
