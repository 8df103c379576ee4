#include <gtest/gtest.h>
#include "core/joints.hpp"
TEST(Joints, Placeholder) {}
