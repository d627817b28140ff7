// The model inference handler: it runs the host's model algorithm at its target event only and
// replaces the solution's images by the prediction's, and leaves the solution alone (with an
// error) when the model is missing, fails, returns nothing, or returns images that do not fit.
#include "host/core/LogCapture.h"
#include "host/core/Properties.h"
#include "host/lib/AlgorithmFactory.h"
#include "host/lib/FactoryRegistry.h"
#include "imagemath/ImageMath.h"
#include "solvers/MLVolumeInference.h"
#include "tests/support/Images.h"

#include <gtest/gtest.h>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	/// Predicts 2 x for every image of the input, or, by its configuration path, something else:
	/// "first" only the first image, "larger" images one voxel wider, "extra" one image too many,
	/// "empty" no image set, "fail" a failure.
	class DoublingModel : public Algorithm
	{
	public:
		explicit DoublingModel(SharedImageSet& input)
			: m_input(input)
		{
		}
		static bool createCompatible(const DataList& data, Algorithm** out)
		{
			auto* set = data.size() == 1 ? dynamic_cast<SharedImageSet*>(data.get(0)) : nullptr;
			if (set && out)
				*out = new DoublingModel(*set);
			return set != nullptr;
		}
		void configure(const Properties* properties) override
		{
			if (properties)
				properties->param("configPath", m_path);
		}
		void compute() override
		{
			if (m_path == "fail")
			{
				m_status = Error;
				return;
			}
			m_status = Success;
			if (m_path == "empty")
				return;
			const int n = m_path == "first" ? 1 : m_input.size() + (m_path == "extra" ? 1 : 0);
			const ImageDescriptor d = m_input.get(0)->descriptor();
			auto prediction = TestSupport::makeSet<float>(n, d.width + (m_path == "larger" ? 1 : 0), d.height, d.slices, 1,
			                                              [&](int i, int x, int y, int z, int) {
				                                              return i < m_input.size() && m_path != "larger" ? 2.0 * TypedImage<float>::cast(m_input.get(i)->mem())->at(x, y, z) : 7.0;
			                                              });
			m_output.add(std::move(prediction));
		}
		OwningDataList takeOutput() override { return std::move(m_output); }

	private:
		SharedImageSet& m_input;
		std::string m_path;
		OwningDataList m_output;
	};

	class MLVolumeInferenceTest : public testing::Test
	{
	protected:
		void registerModel()
		{
			auto factory = std::make_unique<AlgorithmFactory>("ML", false);
			factory->registerAlgorithm<DoublingModel>("MachineLearningModel", "Apply Machine Learning Model");
			m_factory = FactoryRegistry::algorithmFactories().add(std::move(factory)).get();
		}
		void TearDown() override
		{
			FactoryRegistry::algorithmFactories().removeIf([this](const std::unique_ptr<AlgorithmFactory>& f) { return f.get() == m_factory; });
		}

		/// Two 3 x 2 x 2 images with values 1 + voxel index + 10 * image.
		static std::unique_ptr<SharedImageSet> volume()
		{
			return TestSupport::makeSet<float>(2, 3, 2, 2, 1, [](int i, int x, int y, int z, int) { return 1.0 + x + 3 * y + 6 * z + 10 * i; });
		}
		/// Sum of image i.
		static double sum(const SharedImageSet& set, int i) { return ImageMath::Array<const SharedImage>(*set.get(i)).sum()(0); }

		AlgorithmFactory* m_factory = nullptr;
	};
}

TEST_F(MLVolumeInferenceTest, PredictsAtItsTargetEventOnly)
{
	registerModel();
	auto x = volume();
	const double before[] = {sum(*x, 0), sum(*x, 1)};
	MLVolumeInference handler("model.json", {EventHandler::PostIteration, 1, -1});
	const std::pair<EventHandler::Event, bool> events[] = {{{EventHandler::PostIteration, 0, -1}, false},
	                                                        {{EventHandler::PreIteration, 1, -1}, false},
	                                                        {{EventHandler::End, -1, -1}, false},
	                                                        {{EventHandler::PostIteration, 1, -1}, true}};
	int runs = 0;
	for (const auto& [event, fires] : events)
	{
		handler.compute(*x, event, nullptr, Selection());
		runs += fires;
		for (int i = 0; i < 2; ++i)
			EXPECT_EQ(sum(*x, i), (1 << runs) * before[i]) << event.type << " " << event.iteration;
	}
}

TEST_F(MLVolumeInferenceTest, UnfitOrMissingPredictionsLeaveTheVolume)
{
	struct Case
	{
		const char* path;
		bool registered;
		const char* error; ///< expected error fragment; null for none
		bool firstDoubled;
	};
	const Case cases[] = {{"first", true, nullptr, true},
	                      {"model.json", false, "Either ML plugin is not registered", false},
	                      {"fail", true, "Prediction failed", false},
	                      {"empty", true, "Failed to return output from prediction engine.", false},
	                      {"larger", true, "Prediction does not fit the volume", false},
	                      {"extra", true, "Prediction does not fit the volume", false}};
	for (const Case& c : cases)
	{
		if (c.registered)
			registerModel();
		auto x = volume();
		const double before[] = {sum(*x, 0), sum(*x, 1)};
		Log::Capture log;
		MLVolumeInference(c.path, {EventHandler::End, -1, -1}).compute(*x, {EventHandler::End, -1, -1}, nullptr, Selection());
		EXPECT_EQ(sum(*x, 0), (c.firstDoubled ? 2 : 1) * before[0]) << c.path;
		EXPECT_EQ(sum(*x, 1), before[1]) << c.path;
		const auto errors = log.entries("", Log::Error);
		if (!c.error)
			EXPECT_TRUE(errors.empty()) << c.path;
		else
		{
			ASSERT_EQ(errors.size(), 1u) << c.path;
			EXPECT_NE(errors.front().message.find(c.error), std::string::npos) << c.path << ": " << errors.front().message;
		}
		TearDown();
	}
}
