// One-dimensional tensors: serialised form, hostile input, access guards and change signals.
#include "frame/sdk/Tensor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

namespace
{
	using namespace Kestrion;

	std::string serialised(std::uint64_t length, const std::vector<double>& values)
	{
		std::string bytes(reinterpret_cast<const char*>(&length), 8);
		bytes.append(reinterpret_cast<const char*>(values.data()), values.size() * 8);
		return bytes;
	}

	struct ChangeCounter
	{
		explicit ChangeCounter(const TensorBase& t) { t.signalDataChanged.connect([this](const Data*) { ++changes; }); }
		int changes = 0;
	};

	TEST(Tensor, LengthThreeSerialisesTo32BytesAndRoundTrips)
	{
		Tensor<1> tensor(3);
		{
			Tensor<1>::Access access(tensor);
			access.data()[0] = 1.5;
			access.data()[1] = -2.0;
			access.data()[2] = 1e300;
		}
		EXPECT_EQ(tensor.bufferSize(), 24u);
		EXPECT_EQ(tensor.describe(), "Tensor of size 3");
		std::stringstream stream;
		ASSERT_TRUE(tensor.serialize(stream));
		EXPECT_EQ(stream.str(), serialised(3, {1.5, -2.0, 1e300}));

		Tensor<1> copy;
		ChangeCounter counter(copy);
		ASSERT_TRUE(copy.deserialize(stream));
		EXPECT_EQ(counter.changes, 1);
		ASSERT_EQ(copy.bufferLength(), 3u);
		Tensor<1>::ConstAccess read(copy);
		EXPECT_EQ(std::memcmp(read.data(), std::vector<double>{1.5, -2.0, 1e300}.data(), 24), 0);
	}

	TEST(Tensor, EmptyTensorWritesOnlyTheCountAndDoesNotReadBack)
	{
		Tensor<1> empty;
		std::stringstream stream;
		ASSERT_TRUE(empty.serialize(stream));
		EXPECT_EQ(stream.str(), serialised(0, {}));
		Tensor<1> target(2);
		ChangeCounter counter(target);
		EXPECT_FALSE(target.deserialize(stream));
		EXPECT_EQ(target.bufferLength(), 0u);
		EXPECT_EQ(counter.changes, 1);
	}

	// The count comes from the file: it must not decide an allocation or leave unread elements.
	TEST(Tensor, TruncatedOrOversizedInputFailsAndLeavesTheTensorEmpty)
	{
		const std::string cases[] = {
			serialised(3, {1.0, 2.0}),
			serialised(3, {1.0, 2.0}) + "abc",
			serialised(3, {}).substr(0, 5),
			serialised(~std::uint64_t(0), {1.0}),
			serialised(std::uint64_t(1) << 61, {1.0, 2.0}),
		};
		for (const auto& bytes : cases)
		{
			Tensor<1> tensor(4);
			std::istringstream stream(bytes);
			EXPECT_FALSE(tensor.deserialize(stream));
			EXPECT_EQ(tensor.bufferLength(), 0u);
			EXPECT_EQ(Tensor<1>::ConstAccess(tensor).data(), nullptr);
		}
	}

	TEST(Tensor, BadStreamsChangeNothing)
	{
		Tensor<1> tensor(2);
		ChangeCounter counter(tensor);
		std::stringstream bad;
		bad.setstate(std::ios::failbit);
		EXPECT_FALSE(tensor.serialize(bad));
		EXPECT_FALSE(tensor.deserialize(bad));
		EXPECT_EQ(tensor.bufferLength(), 2u);
		EXPECT_EQ(counter.changes, 0);
	}

	TEST(Tensor, AccessOutlivingItsTensorHoldsNullAndAnnouncesNothing)
	{
		auto tensor = std::make_unique<Tensor<1>>(5);
		EXPECT_EQ(tensor->kind(), Data::Kind::Tensor);
		EXPECT_EQ(tensor->describe(), "Tensor of size 5");
		ChangeCounter counter(*tensor);
		{
			Tensor<1>::Access access(*tensor);
		}
		EXPECT_EQ(counter.changes, 1);
		auto access = std::make_unique<Tensor<1>::Access>(*tensor);
		tensor.reset();
		EXPECT_EQ(access->tensor(), nullptr);
		EXPECT_EQ(access->data(), nullptr);
		access.reset();
	}
}
