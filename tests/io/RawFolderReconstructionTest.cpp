// The whole road from a raw acquisition folder to a volume: frames of a ball written as detector
// counts, loaded with the on-load log conversion and reconstructed with the FDK, must give the
// ball's attenuation per mm, not the 16-bit units the frames are stored in. The iterative solvers
// read the same 16-bit frames as line integrals.
#include "data/ConeBeamMetadata.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/lib/SharedImageSet.h"
#include "io/ConeBeamReconLoaderExtra.h"
#include "data/ConeBeamUtils.h"
#include "reconstruction/ReconstructionAlgorithm.h"
#include "solvers/MLEM.h"
#include "solvers/SART.h"
#include "solvers/SQS.h"
#include "solvers/SolverRegistration.h"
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

			/// `solver` on the set into a `voxels`^3 volume of `spacing` mm voxels around the origin.
			static std::unique_ptr<SharedImageSet> reconstruct(SharedImageSet& projections, const std::string& solver = "FDK", int voxels = 48,
				double spacing = 1.5)
			{
				Properties settings;
				settings.setParam("problem", std::string("LeastSquaresProblem"));
				settings.setParam("solver", solver);
				if (solver != "FDK")
				{
					settings.setParam("maxIterations", 1);
					settings.setParam("subsetSize", 6);
				}
				Properties* volume = settings.addSubProperties("VolumeDescriptor");
				volume->setParam("width", voxels);
				volume->setParam("height", voxels);
				volume->setParam("slices", voxels);
				volume->setParam("spacing", Eigen::Vector3d(spacing, spacing, spacing));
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

namespace Kestrion::CT
{
	TEST_F(RawFolderReconstruction, IterativeSolversReadTheSixteenBitFramesAsLineIntegrals)
	{
		static const bool registered = [] {
			registerSolver<SART>("SART");
			registerSolver<SQS>("SQS");
			registerSolver<MLEM>("MLEM");
			return true;
		}();
		(void)registered;
		BallAcquisition b = ball();
		b.width = b.height = 40;
		writeBallFolder(m_temp.path(), b, 12);
		auto projections = load();
		ASSERT_TRUE(projections);
		ASSERT_EQ(projections->get(0)->descriptor().pixelType, PixelType::UShort);
		// The same line integrals as plain floats, read off the stored values by the frames' mapping.
		auto floats = detail::cloneContainer(*projections, PixelType::Float, 0);
		ASSERT_TRUE(floats);
		for (int i = 0; i < projections->size(); ++i)
		{
			const SharedImage& frame = *projections->get(i);
			const ImageDescriptor& d = frame.descriptor();
			ImageDescriptor t = floats->get(i)->descriptor();
			t.scale = 1.0, t.shift = 0.0;
			floats->get(i)->setDescriptor(t);
			auto& target = typed<float>(*floats, i);
			for (std::int64_t k = 0; k < d.elementCount(); ++k)
				target[k] = float(frame.mem()->valueAt(k) / d.scale - d.shift);
			floats->get(i)->setDirtyMem();
		}
		for (const char* solver : {"SART", "SQS", "MLEM"})
		{
			SCOPED_TRACE(solver);
			auto fromWords = reconstruct(*projections, solver, 16, 4.0);
			auto fromFloats = reconstruct(*floats, solver, 16, 4.0);
			ASSERT_TRUE(fromWords);
			ASSERT_TRUE(fromFloats);
			const auto& u = typed<float>(*fromWords, 0);
			const auto& v = typed<float>(*fromFloats, 0);
			double error = 0.0, norm = 0.0;
			for (std::int64_t k = 0; k < v.elementCount(); ++k)
			{
				error += std::pow(double(u[k]) - v[k], 2);
				norm += double(v[k]) * v[k];
			}
			ASSERT_GT(norm, 0.0);
			EXPECT_LT(std::sqrt(error / norm), 0.01) << "relative RMSE " << std::sqrt(error / norm);
			// And the solve is of the ball at all: its interior is well above the air beside it.
			EXPECT_GT(meanWithin(*fromWords, b.centre, 0.5 * b.radius), 0.3 * b.mu);
		}
	}
}
