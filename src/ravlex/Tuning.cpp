/*
 * Defines the tuning globals with the defaults that hold until assigned.
 */
#include "ravlex/Tuning.h"

double minMappabilityPerWindow = 0.85;
bool uniqueMatch = false;
int verbose = 0;
