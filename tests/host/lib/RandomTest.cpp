// The PCG-64 engine against the published output of the reference generator, and the draws built on it.
#include "host/lib/Random.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace Kestrion::Random;

static_assert(std::uniform_random_bit_generator<Pcg64Engine>);

TEST(Random, EngineReproducesTheReferenceSequence)
{
	// XSL-RR 128/64 seeded with state 42 on stream 54: the first outputs of the reference demo.
	Pcg64Engine engine(42, 54);
	const std::vector<std::uint64_t> expected = {0x86b1da1d72062b68ULL, 0x1304aa46c9853d39ULL, 0xa3670e9e0dd50358ULL, 0xf9090e529a7dae00ULL,
		0xc85b9fd837996f2cULL, 0x606121f8e3919196ULL};
	for (std::uint64_t value : expected)
		EXPECT_EQ(engine(), value);
}

TEST(Random, SeedingAndDiscardAreReproducible)
{
	Pcg64Engine a(7), b(7), c(8);
	EXPECT_EQ(a, b);
	EXPECT_NE(a, c);
	Pcg64Engine skipped(7);
	skipped.discard(5);
	for (int k = 0; k < 5; ++k)
		a();
	EXPECT_EQ(a, skipped);
	EXPECT_EQ(a(), skipped());

	// A default engine starts from one fixed state, so runs without a seed repeat as well.
	EXPECT_EQ(Pcg64Engine(), Pcg64Engine());

	Generator g1(99), g2;
	g2.reseed(99);
	for (int k = 0; k < 10; ++k)
		EXPECT_EQ(g1.getUniformReal(), g2.getUniformReal());
}

TEST(Random, DrawsStayInTheirRanges)
{
	Generator g(1);
	double sum = 0.0;
	constexpr int kDraws = 20000;
	for (int k = 0; k < kDraws; ++k)
	{
		const double u = g.getUniformReal();
		ASSERT_GE(u, 0.0);
		ASSERT_LT(u, 1.0);
		sum += u;
		const auto i = g.getUniformInteger(-3, 3);
		ASSERT_GE(i, -3);
		ASSERT_LE(i, 3);
	}
	// Mean of a uniform [0, 1) variable: 0.5 with standard error 1 / sqrt(12 n) ~ 0.002.
	EXPECT_NEAR(sum / kDraws, 0.5, 0.01);
	EXPECT_EQ(g.getUniformInteger(5, 2), 5);
	EXPECT_EQ(g.getUniformInteger(4, 4), 4);
}
