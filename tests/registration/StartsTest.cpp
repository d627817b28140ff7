// The registrations find the pose the shots were simulated at from starts moved away from it:
// the GPU registration over the volume's pose (Global mode), the multi-level X-ray registration
// and the mesh registration, each with its default settings, from starts up to 30 mm / 15 deg.
// The scenes are small (a 32^3 head over 100 mm with two 64^2 shots, the synthetic CT of a box with
// two 96^2 shots), so
// that the table stays affordable under the sanitizers; `bench_registration starts` runs the same
// table on the 64^3 / 128^2 scene with more starts.
#include "host/lib/Mesh.h"
#include "registration/Mesh2D3DRegistrationAlgorithm.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"
#include "simulation/SyntheticCTFromMeshAlgorithm.h"
#include "tests/registration/RegistrationFixtures.h"
#include "tests/support/Meshes.h"

#include <Eigen/Geometry>

#include <cmath>
#include <string>

namespace Kestrion::CT::RegistrationTest
{
	namespace
	{
		struct Start
		{
			double mm, degrees;
			Eigen::Vector3d axis, direction;
		};

		/// The iso-matrix of a start: the true one with the volume turned about `axis` and moved
		/// along `direction`.
		Eigen::Matrix4d startPose(const Eigen::Matrix4d& truth, const Start& s)
		{
			Eigen::Matrix4d moved = Eigen::Matrix4d::Identity();
			moved.block<3, 3>(0, 0) = Eigen::AngleAxisd(s.degrees * M_PI / 180.0, s.axis.normalized()).toRotationMatrix();
			moved.block<3, 1>(0, 3) = s.direction.normalized() * s.mm;
			return truth * moved;
		}

		/// How far a found iso-matrix lies from the true one: the volume origin's offset in mm and the
		/// angle of the rotation between them in degrees.
		std::pair<double, double> poseError(const Eigen::Matrix4d& found, const Eigen::Matrix4d& truth)
		{
			const Eigen::Matrix4d e = found.inverse() * truth;
			return {e.block<3, 1>(0, 3).norm(), Eigen::AngleAxisd(Eigen::Matrix3d(e.block<3, 3>(0, 0))).angle() * 180.0 / M_PI};
		}

		const Start kStarts[] = {
			{15.0, 8.0, {1.0, -2.0, 1.5}, {-1.0, 1.0, 1.0}},
			{30.0, 15.0, {1.0, -2.0, 1.5}, {-1.0, 1.0, 1.0}},
			{30.0, 15.0, {0.0, 1.0, 0.0}, {1.0, 0.0, 0.0}},
		};

		enum class Kind
		{
			Gpu,
			XRay,
			Mesh
		};

		const char* kindName(Kind kind)
		{
			return kind == Kind::Gpu ? "GPU" : kind == Kind::XRay ? "X-ray" : "mesh";
		}
	}

	class StartsTest : public RegistrationFixture
	{
	protected:
		/// Every start of the table, registered by `kind` with its default settings.
		void registerEveryStart(Kind kind);
	};

	void StartsTest::registerEveryStart(Kind kind)
	{
		auto head = phantom(32, 100.0);
		ASSERT_TRUE(head);
		auto headShots = simulateShots(*head, 2, 64);
		ASSERT_TRUE(headShots);
		// A box of three different sides, brightest at its surface: turned by up to 15 deg it looks
		// like no other pose of it.
		Mesh box = TestSupport::box(Eigen::Vector3d(-40.0, -25.0, -15.0), Eigen::Vector3d(40.0, 25.0, 15.0));
		SyntheticCTFromMeshAlgorithm synthetic(&box, nullptr);
		synthetic.p_spacing.setValue(2.0);
		synthetic.compute();
		ASSERT_TRUE(Algorithm::isSuccess(synthetic.status()) && synthetic.targetVolume());
		auto boxShots = simulateShots(*synthetic.targetVolume(), 2, 96);
		ASSERT_TRUE(boxShots);

		for (const Start& start : kStarts)
		{
			SCOPED_TRACE(std::string(kindName(kind)) + " from " + std::to_string(start.mm) + " mm / " + std::to_string(start.degrees) + " deg");
			auto shots = (kind == Kind::Mesh ? *boxShots : *headShots).clone();
			ConeBeamGeometry& g = geometry(*shots);
			const Eigen::Matrix4d truth = g.isoMatrix();
			g.setIsoMatrix(startPose(truth, start));
			const auto [startMm, startDegrees] = poseError(g.isoMatrix(), truth);
			ASSERT_NEAR(startMm, start.mm, 1e-6);
			ASSERT_NEAR(startDegrees, start.degrees, 1e-6);

			int status = Algorithm::Error;
			if (kind == Kind::Gpu)
			{
				Gl2D3DRegistration reg(shots.get(), head.get());
				reg.p_parameterMode.setValue(Gl2D3DRegistration::Global);
				reg.p_useVolumeMatrix.setValue(true);
				reg.compute();
				status = reg.status();
			}
			else if (kind == Kind::XRay)
			{
				XRay2D3DRegistrationAlgorithm reg(*shots, *head);
				reg.compute();
				status = reg.status();
			}
			else
			{
				Mesh2D3DRegistrationAlgorithm reg(*shots, box);
				// The synthetic CT the shots were made from, rewritten in the volume it registers to.
				reg.syntheticCTAlgorithm().p_spacing.setValue(2.0);
				reg.syntheticCTAlgorithm().compute();
				reg.compute();
				status = reg.status();
				// The registered shots are handed out with the CT, whose stash holds the pose.
				OwningDataList out = reg.takeOutput();
				ASSERT_EQ(out.size(), 2);
				const auto* handed = dynamic_cast<const SharedImageSet*>(out.get(1));
				ASSERT_TRUE(handed && ConeBeamMetadata::get(*handed));
				EXPECT_EQ(ConeBeamMetadata::get(*handed)->geometry().isoMatrix(), g.isoMatrix());
			}
			ASSERT_EQ(status, Algorithm::Success);
			const auto [mm, degrees] = poseError(g.isoMatrix(), truth);
			std::printf("[ start    ] %-5s %4.0f mm / %4.1f deg -> %.3f mm / %.3f deg\n", kindName(kind), start.mm, start.degrees, mm, degrees);
			EXPECT_LT(mm, 0.5);
			EXPECT_LT(degrees, 0.5);
		}
	}

	TEST_F(StartsTest, GpuRegistrationEndsOnTheSimulatedPose)
	{
		registerEveryStart(Kind::Gpu);
	}
	TEST_F(StartsTest, XRayRegistrationEndsOnTheSimulatedPose)
	{
		registerEveryStart(Kind::XRay);
	}
	TEST_F(StartsTest, MeshRegistrationEndsOnTheSimulatedPose)
	{
		registerEveryStart(Kind::Mesh);
	}
}
