// The whole road from a raw acquisition folder to a volume: frames of a ball written as detector
// counts, loaded with the on-load log conversion and reconstructed with the FDK, must give the
// ball's attenuation per mm, not the 16-bit units the frames are stored in.
#include "data/ConeBeamMetadata.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/lib/SharedImageSet.h"
#include "io/ConeBeamReconLoaderExtra.h"
#include "reconstruction/ReconstructionAlgorithm.h"
#include "tests/io/IoTestFiles.h"
#include "tests/reconstruction/ReconstructionFixture.h"
#include "tests/support/Images.h"
#include "tests/support/RawFolderWriter.h"

#include <gtest/gtest.h>

namespace Kestrion::CT
{
	namespace
	{
		using namespace Kestrion::TestSupport;

		class RawFolderReconstruction : public ReconstructionTest::GlReconstructionTest
		{
		protected:
			/// The ball off the centre, so that a turned or mirrored volume misses it.
			static BallAcquisition ball()
			{
				BallAcquisition b;
				b.width = b.height = 96;
				b.radius = 20.0;
				b.centre = Eigen::Vector3d(8.0, -6.0, 5.0);
				return b;
			}

			std::unique_ptr<SharedImageSet> load(const Properties* options = nullptr)
			{
				ConeBeamReconLoaderExtra loader;
				loader.setLocation(m_temp.path().string());
				if (options)
					loader.configure(options);
				loader.compute();
				EXPECT_EQ(loader.status(), Algorithm::Success);
				return loader.takeOutput().extractFirst<SharedImageSet>();
			}

			/// FDK of the set into a 48^3 volume of 1.5 mm voxels around the origin.
			static std::unique_ptr<SharedImageSet> reconstruct(SharedImageSet& projections)
			{
				Properties settings;
				settings.setParam("problem", std::string("LeastSquaresProblem"));
				settings.setParam("solver", std::string("FDK"));
				Properties* volume = settings.addSubProperties("VolumeDescriptor");
				volume->setParam("width", 48);
				volume->setParam("height", 48);
				volume->setParam("slices", 48);
				volume->setParam("spacing", Eigen::Vector3d(1.5, 1.5, 1.5));
				ReconstructionAlgorithm algorithm(projections);
				algorithm.configure(&settings);
				algorithm.compute();
				EXPECT_EQ(algorithm.status(), Algorithm::Success);
				return algorithm.takeOutput().extractFirst<SharedImageSet>();
			}

			/// Mean of the voxels whose centres lie within `radius` of `centre`.
			static double meanWithin(SharedImageSet& volume, const Eigen::Vector3d& centre, double radius)
			{
				const auto& image = typed<float>(volume, 0);
				const ImageDescriptor& d = image.descriptor();
				double sum = 0.0;
				int count = 0;
				// The voxel centres of ReconstructionTest::voxelCentre, axis by axis in plain doubles:
				// this build does not optimise the test code.
				auto offset = [&](int i, int size, double spacing, double c) { return (i + 0.5 - 0.5 * size) * spacing - c; };
				for (int z = 0; z < d.slices; ++z)
				{
					const double dz = offset(z, d.slices, d.spacing.z(), centre.z());
					for (int y = 0; y < d.height; ++y)
					{
						const double dy = offset(y, d.height, d.spacing.y(), centre.y());
						for (int x = 0; x < d.width; ++x)
						{
							const double dx = offset(x, d.width, d.spacing.x(), centre.x());
							if (std::sqrt(dx * dx + dy * dy + dz * dz) < radius)
							{
								sum += image.at(x, y, z);
								++count;
							}
						}
					}
				}
				return count ? sum / count : 0.0;
			}

			TempFolder m_temp;
		};
	}

	TEST_F(RawFolderReconstruction, BallOfAFolderReconstructsToItsAttenuation)
	{
		const BallAcquisition b = ball();
		writeBallFolder(m_temp.path(), b, 72);
		// With the air value of the parameter file each frame is converted as it arrives; without
		// it the conversion waits for the range of all frames, and its scale differs.
		for (const int airValue : {int(b.air), 0})
		{
			SCOPED_TRACE("airValue " + std::to_string(airValue));
			auto parameters = PropertiesIO::loadFromFile((m_temp.path() / "parameters.xml").string());
			ASSERT_TRUE(parameters);
			parameters->subProperties("ReconLoader", true)->setParam("airValue", airValue);
			writeParameters(m_temp.path(), *parameters);
			auto projections = load();
			ASSERT_TRUE(projections);
			ASSERT_EQ(projections->size(), 72);
			auto volume = reconstruct(*projections);
			ASSERT_TRUE(volume);
			// The interior, away from the blurred rim, and a region of air beside the ball.
			EXPECT_NEAR(meanWithin(*volume, b.centre, 0.6 * b.radius), b.mu, 0.02 * b.mu);
			EXPECT_NEAR(meanWithin(*volume, Eigen::Vector3d(-15.0, 15.0, -10.0), 8.0), 0.0, 0.02 * b.mu);
		}
	}
}
