#pragma once
// Scenes for the registration tests: a Shepp-Logan volume and shots of it rendered by the cone-beam
// simulation, so that the shots' legacy geometry is the truth the registration should find.
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "host/core/Properties.h"
#include "host/lib/SharedImageSet.h"
#include "registration/Gl2D3DRegistration.h"
#include "simulation/ConeBeamSimulation.h"
#include "simulation/SheppLogan.h"
#include "tests/simulation/SimulationFixtures.h"

#include <gtest/gtest.h>

#include <memory>

namespace Kestrion::CT::RegistrationTest
{
	class RegistrationFixture : public SimulationTest::SimulationFixture
	{
	protected:
		/// A float Shepp-Logan head of dim^3 voxels spanning `extent` mm, centred on the origin.
		static std::unique_ptr<SharedImageSet> phantom(int dim, double extent)
		{
			SheppLogan algorithm;
			algorithm.setParameters(0, 5126, dim, extent, 1.0, dim);
			algorithm.compute();
			EXPECT_EQ(algorithm.status(), Algorithm::Success);
			auto set = algorithm.takeOutput().extractFirst<SharedImageSet>();
			if (set)
				set->setModality(Data::Modality::CT);
			return set;
		}

		/// Line-integral shots of `volume` rendered by the simulation: the two-shot biplanar preset
		/// for frames = 2, otherwise a full scan of `frames` frames; size x size pixels on a
		/// 300 mm detector 1200 mm from the source, the volume's centre 700 mm from it.
		static std::unique_ptr<SharedImageSet> simulateShots(SharedImageSet& volume, int frames, int size)
		{
			ConeBeamSimulation simulation(*volume.get(0), nullptr);
			Properties p;
			p.setParam("geometryPreset", int(frames == 2 ? ConeBeamSimulation::BiplanarShot : ConeBeamSimulation::FullScan));
			p.setParam("projType", int(ConeBeamSimulation::LogConverted));
			p.setParam("width", size);
			p.setParam("height", size);
			p.setParam("frames", frames);
			simulation.configure(&p);
			simulation.compute();
			EXPECT_EQ(simulation.status(), Algorithm::Success);
			auto set = simulation.takeOutput().extractFirst<SharedImageSet>();
			if (set)
				for (int i = 0; i < set->size(); ++i)
					set->get(i)->mem();
			return set;
		}

		/// A projection set in the legacy geometry whose frames have the given sizes (zero pixels of
		/// `type`, 0.5 mm pixels).
		static std::unique_ptr<SharedImageSet> blankShots(const std::vector<Eigen::Vector2i>& sizes, PixelType type = PixelType::Float)
		{
			auto set = Utils::makeConeBeamData();
			for (const Eigen::Vector2i& s : sizes)
			{
				ImageDescriptor d(type, s.x(), s.y());
				d.spacing = Eigen::Vector3d(0.5, 0.5, 1.0);
				auto frame = std::make_shared<SharedImage>(d);
				set->add(frame);
			}
			ConeBeamGeometry& g = ConeBeamMetadata::get(*set)->geometry();
			g.useMatrices = false;
			g.sourceDetDistance = 1200.0;
			g.sourcePatDistance = 700.0;
			g.detSizeX = g.detSizeY = 300.0;
			g.angleRange = 180.0;
			return set;
		}

		static ConeBeamGeometry& geometry(SharedImageSet& set) { return ConeBeamMetadata::get(set)->geometry(); }

		/// The first channel of a frame's current copy.
		static std::vector<float> pixels(SharedImage& image)
		{
			const MemImage* mem = image.mem();
			std::vector<float> out;
			if (!mem)
				return out;
			for (std::int64_t i = 0; i < mem->descriptor().size(); ++i)
				out.push_back(float(mem->valueAt(i * mem->descriptor().channels)));
			return out;
		}
	};
}
