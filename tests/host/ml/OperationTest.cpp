// The operation base's work functions for bounding boxes and tensors: what the base does with
// them, how the default process of a data item hands them over under each policy and filter, and
// the elements that carry them.
#include "host/ml/Operation.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace
{
	using namespace Kestrion;
	using ML::BoundingBoxSet;
	using ML::TensorSet;

	std::shared_ptr<Tensor<1>> tensor(const std::vector<double>& values)
	{
		auto t = std::make_shared<Tensor<1>>(values.size());
		const Tensor<1>::Access access(*t);
		std::copy(values.begin(), values.end(), access.data());
		return t;
	}

	// Returns a copy, so the values stay usable after the access object is gone and changing them
	// leaves the tensor alone.
	std::vector<double> elements(const Tensor<1>& t)
	{
		const Tensor<1>::ConstAccess access(t);
		return std::vector<double>(access.data(), access.data() + access.length());
	}

	/// Two frames: one class with two boxes, then an empty frame.
	std::shared_ptr<BoundingBoxSet> boxes()
	{
		const Eigen::AlignedBox3d a(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 2, 3));
		const Eigen::AlignedBox3d b(Eigen::Vector3d(-4, -5, -6), Eigen::Vector3d(-1, -1, -1));
		// The nesting is frame, class, box: [0][0][1] is b, and [1] is a frame without any class.
		return std::make_shared<BoundingBoxSet>(BoundingBoxSet{{{a, b}}, {}});
	}

	/// Moves every box by +10 along x into a new set, and doubles every tensor element into new
	/// tensors; counts its calls.
	struct Shift : ML::Operation
	{
		explicit Shift(ProcessingPolicy policy = NonTargetElements)
			: ML::Operation("Shift", policy)
		{
		}

		// A box set holds its boxes by value, so copying the set is enough to leave the input
		// untouched.
		std::shared_ptr<BoundingBoxSet> processBoxes(std::shared_ptr<BoundingBoxSet> in) const override
		{
			++boxCalls;
			auto out = std::make_shared<BoundingBoxSet>(*in);
			for (auto& frame : *out)
				for (auto& channel : frame)
					for (auto& box : channel)
						box.translate(Eigen::Vector3d(10, 0, 0));
			return out;
		}

		// A tensor set holds pointers, so a copied set would still share its tensors; new ones are
		// built instead. Each entry is dereferenced, so the input must not contain null.
		std::shared_ptr<TensorSet> processTensors(std::shared_ptr<TensorSet> in) const override
		{
			++tensorCalls;
			auto out = std::make_shared<TensorSet>();
			for (const auto& t : *in)
			{
				std::vector<double> v = elements(*t);
				for (double& x : v)
					x *= 2.0;
				out->push_back(tensor(v));
			}
			return out;
		}

		// Mutable because the work functions that count themselves here are const.
		mutable int boxCalls = 0;
		mutable int tensorCalls = 0;
	};

	TEST(Operation, TheBaseHandsBoxesAndTensorsBackUnchanged)
	{
		// The comparisons below are between pointers: the base must return the very same set, not
		// an equal copy. A null set and a null entry inside a tensor set have to pass through as
		// well.
		ML::Operation base;
		const auto b = boxes();
		const auto t = std::make_shared<TensorSet>(TensorSet{tensor({1, 2}), nullptr});
		EXPECT_EQ(base.process(b), b);
		EXPECT_EQ(base.processBoxes(b), b);
		EXPECT_EQ(base.processTensors(t), t);
		EXPECT_EQ(base.processBoxes(nullptr), nullptr);

		ML::DataItem item;
		item.set("boxes", std::make_shared<ML::BoundingBoxesElement>(b));
		item.set("features", std::make_shared<ML::TensorsElement>(t));
		base.process(item);
		EXPECT_EQ(std::static_pointer_cast<ML::BoundingBoxesElement>(item.get("boxes"))->boxes(), b);
		EXPECT_EQ(std::static_pointer_cast<ML::TensorsElement>(item.get("features"))->tensors(), t);
	}

	// The box-set process goes through processBoxes; a data item's box and tensor elements go
	// through processBoxes and processTensors as its policy and filter admit them.
	TEST(Operation, ProcessHandsBoxAndTensorElementsToTheirWorkFunctions)
	{
		Shift direct;
		const auto moved = direct.process(boxes());
		ASSERT_EQ(direct.boxCalls, 1);
		ASSERT_EQ(moved->size(), 2u);
		// Box b started at x = -4, so the shift by 10 puts its lower corner at 6.
		EXPECT_TRUE((*moved)[0][0][1].min().isApprox(Eigen::Vector3d(6, -5, -6)));
		EXPECT_TRUE((*moved)[1].empty());

		struct Case
		{
			const char* name;
			ML::Operation::ProcessingPolicy policy;
			bool target;
			ML::Operation::ElementFilter filter;
			bool processed;
		};
		// An element is processed only if policy and filter both admit it. The filter lists the
		// names under which elements are stored in the item, and nullopt means no filter. A filter
		// naming only "image" therefore shuts out both elements, even under the all-elements
		// policy.
		const Case cases[] = {
		    {"non-target, no filter", ML::Operation::NonTargetElements, false, std::nullopt, true},
		    {"target under the non-target policy", ML::Operation::NonTargetElements, true, std::nullopt, false},
		    {"target under the all-elements policy", ML::Operation::AllElements, true, std::nullopt, true},
		    {"filtered out", ML::Operation::AllElements, false, std::set<std::string>{"image"}, false},
		    {"filtered in", ML::Operation::AllElements, false, std::set<std::string>{"boxes", "features"}, true},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			Shift op(c.policy);
			op.setElementFilter(c.filter);
			const auto b = boxes();
			const auto t = std::make_shared<TensorSet>(TensorSet{tensor({1.5, -2.0, 0.25})});
			ML::DataItem item;
			auto boxElement = std::make_shared<ML::BoundingBoxesElement>(b);
			auto tensorElement = std::make_shared<ML::TensorsElement>(t);
			boxElement->tagAsTarget(c.target);
			tensorElement->tagAsTarget(c.target);
			// The item shares these elements, and process puts its results into them, so the
			// outcome can be read through boxElement and tensorElement afterwards.
			item.set("boxes", boxElement);
			item.set("features", tensorElement);
			op.process(item);
			EXPECT_EQ(op.boxCalls, c.processed ? 1 : 0);
			EXPECT_EQ(op.tensorCalls, c.processed ? 1 : 0);
			if (!c.processed)
			{
				// A skipped element keeps the very set it was given, not a copy of it.
				EXPECT_EQ(boxElement->boxes(), b);
				EXPECT_EQ(tensorElement->tensors(), t);
				continue;
			}
			// A processed element holds a new set: the first box's upper corner goes from x = 1 to
			// 11 there, while b still has 1.
			ASSERT_NE(boxElement->boxes(), b);
			EXPECT_TRUE((*boxElement->boxes())[0][0][0].max().isApprox(Eigen::Vector3d(11, 2, 3)));
			EXPECT_TRUE((*b)[0][0][0].max().isApprox(Eigen::Vector3d(1, 2, 3))) << "the input set stays as it was";
			ASSERT_EQ(tensorElement->tensors()->size(), 1u);
			EXPECT_EQ(elements(*(*tensorElement->tensors())[0]), (std::vector<double>{3.0, -4.0, 0.5}));
		}
	}

	TEST(Operation, BoxAndTensorElementsCloneIntoIndependentCopies)
	{
		// Cloning must copy the data behind the element and not just the pointer to it. The test
		// changes the clone and then looks at the original.
		ML::BoundingBoxesElement boxElement(boxes());
		boxElement.tagAsTarget();
		auto boxCopy = boxElement.clone();
		EXPECT_EQ(boxCopy->kind(), ML::DataElement::BoundingBoxesKind);
		EXPECT_TRUE(boxCopy->isTarget());
		// The batch size counts frames, and the empty second frame counts too.
		EXPECT_EQ(boxCopy->batchSize(), 2);
		auto& copied = *static_cast<ML::BoundingBoxesElement&>(*boxCopy).boxes();
		copied[0][0][0].translate(Eigen::Vector3d(1, 1, 1));
		EXPECT_TRUE((*boxElement.boxes())[0][0][0].min().isApprox(Eigen::Vector3d::Zero()));

		ML::TensorsElement tensorElement(std::make_shared<TensorSet>(TensorSet{tensor({1, 2, 3}), nullptr}));
		auto tensorCopy = tensorElement.clone();
		EXPECT_EQ(tensorCopy->kind(), ML::DataElement::TensorsKind);
		// Null entries count towards the batch size and stay null in the clone.
		EXPECT_EQ(tensorCopy->batchSize(), 2);
		EXPECT_EQ(tensorCopy->dimension(), 0);
		const auto& tensors = *static_cast<ML::TensorsElement&>(*tensorCopy).tensors();
		// The pointers must differ, or writing 7 through the clone would change the original's
		// first element from 1.
		ASSERT_NE(tensors[0], (*tensorElement.tensors())[0]);
		EXPECT_EQ(tensors[1], nullptr);
		{
			const Tensor<1>::Access access(*tensors[0]);
			access.data()[0] = 7.0;
		}
		EXPECT_EQ(elements(*(*tensorElement.tensors())[0]), (std::vector<double>{1, 2, 3}));
		// An element without a set can be cloned too, and its batch size is 0.
		EXPECT_EQ(ML::TensorsElement(nullptr).clone()->batchSize(), 0);
	}
}
