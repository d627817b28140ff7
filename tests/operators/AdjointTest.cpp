// Adjoint test <Ax, y> = <x, A^T y> on random sets for every CPU operator and combination.
#include "operators/DiagonalOperator.h"
#include "operators/LinearOperatorTreeNode.h"
#include "operators/MatrixLinearOperator.h"
#include "tests/operators/OperatorFixtures.h"

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::Test;

namespace
{
	// Builds nine operators, from a plain convolution through scaled, summed, multiplied and
	// adjoint forms to a diagonal and a dense matrix, and checks for each that its adjoint matches
	// its forward application. The constant-zero sets only supply layouts, while `weights`
	// supplies real exponents.
	TEST(Adjoint, RandomSetsForEveryOperatorKind)
	{
		auto volume = TestSupport::makeSet<float>(3, 16, 8, 1, 1, [](int, int, int, int, int) { return 0.0; });
		auto weights = TestSupport::makeSet<float>(3, 16, 8, 1, 1, [](int i, int x, int y, int, int) { return 0.1 * i + 0.05 * x - 0.02 * y; });
		auto single = TestSupport::makeSet<float>(2, 3, 2, 1, 1, [](int, int, int, int, int) { return 0.0; });
		auto rows = TestSupport::makeSet<float>(1, 5, 1, 1, 1, [](int, int, int, int, int) { return 0.0; });
		// Two input images of 3 x 2 pixels give the 12 columns, one output image of 5 x 1 pixels
		// the 5 rows.
		Eigen::MatrixXf matrix = Eigen::MatrixXf::Random(5, 12);

		// Each call makes a fresh operator because the combinations consume their operands. The
		// kernels are asymmetric, so an adjoint with an unreversed kernel would not pass.
		auto a = [&] { return std::make_unique<ConvolutionX>(*volume, std::vector<float>{0.25f, 0.5f, -1.0f, 2.0f}); };
		auto b = [&] { return std::make_unique<ConvolutionX>(*volume, std::vector<float>{1.0f, -0.5f, 0.125f}); };
		struct Case
		{
			const char* name;
			std::unique_ptr<LinearOperator> op;
		};
		Case cases[] = {
		    {"A", a()},
		    {"adjoint(A)", a()->adjoint()},
		    {"2 * A", 2.0f * a()},
		    {"A * 2", a() * 2.0f},
		    {"A + B", a() + b()},
		    {"A * B", a() * b()},
		    {"adjoint(A * B) + A", (a() * b())->adjoint() + a()},
		    {"exp(-b)", std::make_unique<DiagonalOperatorTpl<ExpMinusSetExpr>>((-ImageMath::SetLeaf(*weights)).exp(), *volume)},
		    {"dense matrix", std::make_unique<MatrixLinearOperator>(*single, *rows, matrix)},
		};
		unsigned seed = 1;
		for (const Case& c : cases)
			EXPECT_LT(adjointMismatch(*c.op, seed += 2), 1e-5) << c.name;
	}
}
