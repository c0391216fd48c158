#include <gtest/gtest.h>
int placeholder_for_build = 0;
