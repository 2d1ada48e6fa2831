#include <gtest/gtest.h>
#include "machine.hpp"
TEST(Smoke, Runs) {}
