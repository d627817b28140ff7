// Processing-block runs, work sets, typed apply forms, the adjoint wrapper and matrix extraction.
#include "host/core/Properties.h"
#include "host/lib/Data.h"
#include "operators/LinearOperatorAdjointWrapper.h"
#include "operators/MatrixLinearOperator.h"
#include "tests/operators/OperatorFixtures.h"

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::Test;

namespace
{
	auto ramp = [](int i, int x, int y, int, int) { return 1.0 + i + 2 * x + 5 * y; };

	double gainOf(const Properties& p)
	{
		// A missing parameter records a failure but does not stop the test; the caller then sees
		// the initial 0.
		double gain = 0.0;
		EXPECT_TRUE(p.param("gain", gain));
		return gain;
	}

	void expectSameMatrix(const Eigen::MatrixXf& actual, const Eigen::MatrixXf& expected)
	{
		// The sizes must agree before the comparison below, since Eigen's == requires equal
		// dimensions. A failed ASSERT leaves only this helper, not the calling test.
		ASSERT_EQ(actual.rows(), expected.rows());
		ASSERT_EQ(actual.cols(), expected.cols());
		EXPECT_TRUE(actual == expected) << actual << "\n\nexpected\n" << expected;
	}

	// A Data entry that is not an image set, used to provoke the type checks on both lists.
	class Annotation : public Data
	{
	public:
		Kind kind() const override { return Kind::Any; }
	};

	TEST(LinearOperator, RunBlockStatusTable)
	{
		auto set = TestSupport::makeSet<float>(2, 4, 2, 1, 1, ramp);
		auto second = TestSupport::makeSet<float>(2, 4, 2, 1, 1, ramp);
		auto existing = TestSupport::makeSet<float>(2, 4, 2, 1, 1, ramp);
		Annotation other;
		// Both operators count their calls, so a case can tell a refusal before the application
		// from a failure during it.
		StatusOperator ok(*set, Status::Success), failing(*set, Status::Cancelled);
		struct Case
		{
			const char* name;
			const LinearOperator& op;
			std::vector<Data*> input;
			std::vector<Data*> output;
			Status expected;
			int appended; ///< sets left appended to the output list
			int calls;
		};
		// Malformed lists give Failed with no call. The failing operator is called once, its own
		// status comes back, and the set created for it does not stay in the list.
		Case cases[] = {
		    {"empty output list", ok, {set.get()}, {}, Status::Success, 1, 1},
		    {"given output set", ok, {set.get()}, {existing.get()}, Status::Success, 0, 1},
		    {"two output entries", ok, {set.get()}, {existing.get(), second.get()}, Status::Failed, 0, 0},
		    {"input entry not a set", ok, {&other}, {}, Status::Failed, 0, 0},
		    {"two input sets", ok, {set.get(), second.get()}, {}, Status::Failed, 0, 0},
		    {"output entry not a set", ok, {set.get()}, {&other}, Status::Failed, 0, 0},
		    {"failing application", failing, {set.get()}, {}, Status::Cancelled, 0, 1},
		};
		for (const Case& c : cases)
		{
			DataList input(c.input), output(c.output);
			// The cases share the operators and the counter keeps running, so only the difference
			// belongs to this case.
			const int before = static_cast<const StatusOperator&>(c.op).calls;
			EXPECT_EQ(const_cast<LinearOperator&>(c.op).runBlock(input, output), c.expected) << c.name;
			EXPECT_EQ(static_cast<const StatusOperator&>(c.op).calls - before, c.calls) << c.name;
			// This has to be an ASSERT: the code below reads the last entry, which exists only if
			// the size is right.
			ASSERT_EQ(output.size(), static_cast<int>(c.output.size()) + c.appended) << c.name;
			if (c.appended)
			{
				// The appended set comes after any given entries, and the unique_ptr frees it at
				// the end of the case.
				std::unique_ptr<SharedImageSet> result(dynamic_cast<SharedImageSet*>(output.get(output.size() - 1)));
				ASSERT_TRUE(result) << c.name;
				EXPECT_EQ(result->get(0)->descriptor().pixelType, PixelType::Float);
				EXPECT_EQ(values(*result, 1), values(*set, 1));
			}
		}
		DataList input{set.get()}, output;
		// The base class does no work and leaves both lists as they were.
		EXPECT_EQ(Block().runBlock(input, output), Status::NothingDone);
		EXPECT_EQ(input.size(), 1);
		EXPECT_TRUE(output.empty());
	}

	TEST(LinearOperator, RangeSetIsFloatShapedLikeTheRange)
	{
		auto range = TestSupport::makeSet<std::uint16_t>(3, 5, 4, 1, 3, ramp);
		range->setSelection(Selection(std::vector<int>{0, 2}));
		// A transform other than the identity on one image shows whether geometry is copied per
		// image.
		range->get(1)->setMatrixToWorld(Eigen::Matrix4d::Identity() * 2.0);
		auto domain = TestSupport::makeSet<float>(1, 2, 2, 1, 1, ramp);
		// Rows: 3 images * 5 * 4 pixels * 3 channels = 180; columns: 2 * 2 = 4. The values are
		// irrelevant because the operator is never applied.
		Eigen::MatrixXf m = Eigen::MatrixXf::Zero(180, 4);
		MatrixLinearOperator op(*domain, *range, m);
		auto created = op.createRangeSis();
		// All three images are created although only 0 and 2 are selected; the selection is copied
		// separately.
		ASSERT_EQ(created->size(), 3);
		for (int i = 0; i < 3; ++i)
		{
			ImageDescriptor expected = range->get(i)->descriptor();
			expected.pixelType = PixelType::Float;
			EXPECT_EQ(created->get(i)->descriptor().dimensions(), expected.dimensions());
			EXPECT_EQ(created->get(i)->descriptor().channels, 3);
			EXPECT_EQ(created->get(i)->descriptor().pixelType, PixelType::Float);
			EXPECT_EQ(created->get(i)->matrixToWorld(), range->get(i)->matrixToWorld());
		}
		EXPECT_EQ(created->selection(), range->selection());
	}

	TEST(LinearOperator, TypedFormsPassTheStatusOn)
	{
		auto set = TestSupport::makeSet<float>(1, 3, 1, 1, 1, ramp);
		auto out = TestSupport::makeSet<float>(1, 3, 1, 1, 1, ramp);
		for (Status s : {Status::Success, Status::Failed, Status::Cancelled, Status::Invalid})
		{
			StatusOperator op(*set, s);
			EXPECT_EQ(op.apply(ImageMath::SetLeaf(*set), *set, *out), s);
			EXPECT_EQ(op.applyAdjoint(3.0 * ImageMath::SetLeaf(*set), *set, *out), s);
			EXPECT_EQ(op.adjoint()->apply(*set, *out), s) << "the wrapper passes every Status on";
		}
		StatusOperator op(*set, Status::Success);
		op.applyAdjoint(3.0 * ImageMath::SetLeaf(*set), *set, *out);
		// The ramp gives 1, 3, 5 along x, and the operator copies its input, so the stored values
		// are the evaluated expression 3 * ramp.
		EXPECT_EQ(values(*out, 0), (std::vector<float>{3, 9, 15}));
	}

	TEST(AdjointWrapper, SwapsDirectionsAndForwardsConfiguration)
	{
		auto set = TestSupport::makeSet<float>(1, 6, 2, 1, 1, ramp);
		// The kernel is asymmetric, so swapping the forward and adjoint directions would change
		// the values.
		ConvolutionX a(*set, {1.0f, 2.0f, 0.0f});
		auto out = a.createRangeSis();
		auto expected = a.createRangeSis();

		auto at = a.adjoint();
		auto att = at->adjoint();
		// The addresses are compared: the adjoint refers to A's own range set, not to a copy.
		EXPECT_EQ(&at->domainRef(), &a.rangeRef());
		a.applyAdjoint(*set, *expected);
		at->apply(*set, *out);
		EXPECT_EQ(values(*out, 0), values(*expected, 0));
		a.apply(*set, *expected);
		att->apply(*set, *out);
		EXPECT_EQ(values(*out, 0), values(*expected, 0)) << "(A^T)^T applies A";
		// The cast to a reference throws if the double adjoint is not itself a wrapper.
		EXPECT_NE(dynamic_cast<const LinearOperatorAdjointWrapper&>(*att).wrapped().clone(), nullptr);

		// A block run of the adjoint creates a set shaped like A's domain.
		DataList input{set.get()}, output;
		EXPECT_EQ(at->runBlock(input, output), Status::Success);
		std::unique_ptr<SharedImageSet> result(dynamic_cast<SharedImageSet*>(output.get(0)));
		a.applyAdjoint(*set, *expected);
		EXPECT_EQ(values(*result, 0), values(*expected, 0));

		// Settings reach the wrapped clone only, never A.
		Properties properties;
		properties.setParam("gain", 3.0);
		at->configure(&properties);
		// A still reports its default gain of 1 after its adjoint was set to 3.
		EXPECT_EQ(a.gain.value(), 1.0);
		Properties written;
		at->configuration(&written);
		EXPECT_EQ(gainOf(written), 3.0);
		// Taken from A after the first adjoint was configured, so a setting shared between clones
		// would show up as 3.
		auto other = a.adjoint();
		Properties fresh;
		other->configuration(&fresh);
		EXPECT_EQ(gainOf(fresh), 1.0) << "each adjoint owns its own clone";

	}

	TEST(MatrixExtraction, DenseOperatorOverUint8AndFloatImages)
	{
		// Domain: a uint8 image of 2 x 1 pixels and a float image of 3 x 1 pixels with 2 channels
		// (8 elements); range: the same layout, float and uint8 (8 elements). Entries that reach a
		// uint8 image, forwards (rows 6, 7) or transposed (columns 0, 1), are small non-negative
		// integers, which uint8 holds exactly.
		auto domain = std::make_unique<SharedImageSet>();
		domain->add(TestSupport::makeImage<std::uint8_t>(2, 1, 1, 1));
		domain->add(TestSupport::makeImage<float>(3, 1, 1, 2));
		auto range = std::make_unique<SharedImageSet>();
		range->add(TestSupport::makeImage<float>(3, 1, 1, 2));
		range->add(TestSupport::makeImage<std::uint8_t>(2, 1, 1, 1));
		Eigen::MatrixXf m(8, 8);
		for (int r = 0; r < 8; ++r)
			for (int c = 0; c < 8; ++c)
				m(r, c) = static_cast<float>((3 * r + 5 * c) % 11) - (r < 6 && c >= 2 ? 5.0f : 0.0f);

		// An operator whose created sets are the domain's and range's own layouts.
		class Typed : public MatrixLinearOperator
		{
		public:
			using MatrixLinearOperator::MatrixLinearOperator;
			// Keeping the pixel types makes extraction write its inputs to, and read its results
			// from, uint8 images as well as float ones.
			std::unique_ptr<SharedImageSet> createDomainSis() const override { return detail::cloneContainer(domainRef()); }
			std::unique_ptr<SharedImageSet> createRangeSis() const override { return detail::cloneContainer(rangeRef()); }
		};
		Typed op(*domain, *range, m);
		expectSameMatrix(op.extractApplyMatrix(), m);
		// The matrix is square, so the size cannot reveal a missing transposition, but the values
		// can: m(0, 1) = 5 and m(1, 0) = 3.
		expectSameMatrix(op.extractApplyAdjointMatrix(), m.transpose());
	}

	TEST(MatrixExtraction, FailedApplicationGivesNoMatrix)
	{
		auto set = TestSupport::makeSet<float>(1, 2, 1, 1, 1, ramp);
		StatusOperator failing(*set, Status::Failed);
		// An empty matrix is the only sign of failure here, so callers have to check the size
		// before using the entries.
		EXPECT_EQ(failing.extractApplyMatrix().size(), 0);
		StatusOperator copying(*set, Status::Success);
		// Copying the input maps each of the two unit vectors to itself, which gives the 2 x 2
		// identity.
		expectSameMatrix(copying.extractApplyMatrix(), Eigen::MatrixXf::Identity(2, 2));
	}
}
