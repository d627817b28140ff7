// The point and direction initialisation on simulated shots of known geometry: readiness, rays,
// the pose, the box masks and the epipolar lines.
#include "data/DetectorPropertiesDataComponent.h"
#include "geometry/PointProjection.h"
#include "host/seg/MaskEditor.h"
#include "registration/XRay2D3DRegistrationInitializationPointDirection.h"
#include "tests/registration/XRay2D3DFixtures.h"

#include <Eigen/Geometry>

namespace Kestrion::CT::RegistrationTest
{
	namespace
	{
		using Points = XRay2D3DRegistrationInitializationPointDirection::PointList;

		class PointDirectionTest : public XRay2D3DFixture
		{
		protected:
			void SetUp() override
			{
				XRay2D3DFixture::SetUp();
				m_shots = simulateShots(*m_volume, 2, 64);
				ASSERT_TRUE(m_shots);
				m_reg = make();
				m_init = m_reg->initPointDirection();
				ASSERT_TRUE(m_init);
			}

			/// World point p as the shot's image shows it: its projection, in the image's world coordinates.
			Eigen::Vector3d onShot(int i, const Eigen::Vector3d& p) const
			{
				const Eigen::Vector2d t = Utils::project(*m_shots, i, {p}, ImageMath::TextureCoordinates).front();
				return (Utils::textureToWorldMatrix(*m_shots->get(i)) * Eigen::Vector4d(t.x(), t.y(), 0.0, 1.0)).head<3>();
			}

			void annotate(const Eigen::Vector3d& x0, const Eigen::Vector3d& x1)
			{
				for (int i = 0; i < 2; ++i)
					m_init->p_shotTargetPoints(i)->setValue(Points{onShot(i, x0), onShot(i, x1)});
			}

			std::unique_ptr<XRay2D3DRegistrationAlgorithm> m_reg;
			XRay2D3DRegistrationInitializationPointDirection* m_init = nullptr;
			const Eigen::Vector3d m_x0 = Eigen::Vector3d(10.0, -5.0, 3.0), m_x1 = Eigen::Vector3d(-20.0, 5.0, 8.0);
		};
	}

	TEST_F(PointDirectionTest, ReadinessAndRays)
	{
		EXPECT_EQ(m_init->p_shotTargetPoints(0)->attribute("hidden"), "true");
		EXPECT_FALSE(m_init->canInitialize());
		annotate(m_x0, m_x1);
		EXPECT_FALSE(m_init->canInitialize());
		m_init->p_volumeTargetPoints.setValue(Points{Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitX()});
		EXPECT_TRUE(m_init->canInitialize());
		m_init->p_volumeSecondDirectionPoints.setValue(Points{Eigen::Vector3d::Zero()});
		EXPECT_TRUE(m_init->canInitialize());

		const auto rays = m_init->updateTargetPointRays();
		ASSERT_EQ(rays.size(), 2u);
		ASSERT_EQ(m_init->targetPointRays.size(), 4u);
		// Shot 1's ray of point 0 passes through point 0.
		const Geometry::LineSegment& r = m_init->targetPointRays[2];
		EXPECT_LT((m_x0 - r.start()).cross(r.direction().normalized()).norm(), 1e-6);

		// Three points on a shot: not ready, no rays, the display list kept.
		m_init->p_shotTargetPoints(1)->setValue(Points{m_x0, m_x0, m_x0});
		EXPECT_FALSE(m_init->canInitialize());
		EXPECT_TRUE(m_init->updateTargetPointRays().empty());
		EXPECT_EQ(m_init->targetPointRays.size(), 4u);
		annotate(m_x0, m_x1);
		// A slot beyond the shots, made on first use, has no "hidden" and blocks readiness.
		EXPECT_EQ(m_init->p_shotTargetPoints(3)->attribute("hidden"), "");
		EXPECT_FALSE(m_init->canInitialize());
		EXPECT_EQ(m_init->p_shotTargetPoints(-1), nullptr);

		// The annotations travel in the "Volume" and "Shot<i>" blocks of the configuration.
		Properties p;
		m_reg->configuration(&p);
		ASSERT_TRUE(p.subProperties("Volume") && p.subProperties("Shot1"));
		Points stored;
		EXPECT_TRUE(p.subProperties("Shot1")->param("targetPoints", stored));
		EXPECT_EQ(stored.size(), 2u);
		auto again = make();
		again->configure(&p);
		EXPECT_EQ(again->initPointDirection()->p_shotTargetPoints(1)->value().size(), 2u);
		EXPECT_EQ(again->initPointDirection()->p_volumeTargetPoints.value().size(), 2u);
	}

	TEST_F(PointDirectionTest, PoseAndBoxMasks)
	{
		annotate(m_x0, m_x1);
		const Eigen::Vector3d v0(1.0, 2.0, 3.0), v1(4.0, -2.0, 7.0);
		m_init->p_volumeTargetPoints.setValue(Points{v0, v1});
		m_shots->setSelection(Selection(std::vector<int>{1}));
		// Shot 1 keeps the mask it has.
		m_reg->maskEditor()->setMaskType(MaskEditor::Box, 1);
		const auto shot1Mask = m_shots->mask(1);
		auto result = m_init->initialize(m_reg->shotsWithGeomGeom(), *m_shots, *m_volume, m_reg->maskEditor());
		ASSERT_TRUE(result);
		EXPECT_EQ(result->rotationCenter, v0);
		const Eigen::Matrix4d m = result->transformation.inverse();
		EXPECT_TRUE(((m * v0.homogeneous()).head<3>() - m_x0).isZero(1e-6));
		EXPECT_TRUE((m.block<3, 3>(0, 0) * (v1 - v0)).normalized().isApprox((m_x1 - m_x0).normalized(), 1e-9));
		EXPECT_EQ(m_shots->selection(), Selection(std::vector<int>{1}));
		EXPECT_EQ(m_shots->mask(1), shot1Mask);
		const auto* box = dynamic_cast<const TextureBoxMask*>(m_shots->mask(0).get());
		ASSERT_TRUE(box);
		const Eigen::Vector3d c = 0.5 * (onShot(0, m_x0) + onShot(0, m_x1));
		const Eigen::Vector4d t = Utils::textureToWorldMatrix(*m_shots->get(0)).inverse() * c.homogeneous();
		const double hu = std::max(0.1, std::abs(c.x() - onShot(0, m_x0).x()) * 1.1 / m_shots->get(0)->descriptor().extent().x());
		EXPECT_NEAR(box->min().x(), std::max(t.x() - hu, 0.0), 1e-6);
		EXPECT_NEAR(box->max().x(), std::min(t.x() + hu, 1.0), 1e-6);
		EXPECT_GE(box->min().y(), 0.0);
		EXPECT_LE(box->max().y(), 1.0);

		// The registration applies it: the volume point v0 now sits at the triangulated target.
		m_reg->p_initializationMode.setValue(XRay2D3DRegistrationAlgorithm::PointDirection);
		const Eigen::Matrix4d iso = m_reg->shotsWithGeomGeom().isoMatrix();
		ASSERT_TRUE(m_reg->initialize());
		EXPECT_TRUE(m_reg->shotsWithGeomGeom().isoMatrix().isApprox(iso * m, 1e-9));
		EXPECT_TRUE(m_reg->rotationCenter().isApprox(v0, 1e-9));

		// Coincident targets: the degenerate message, no result, no new mask.
		annotate(m_x0, m_x0);
		m_shots->setMask(0, nullptr);
		Log::Capture log;
		EXPECT_FALSE(m_init->initialize(m_reg->shotsWithGeomGeom(), *m_shots, *m_volume, m_reg->maskEditor()));
		EXPECT_EQ(log.count("Target volume direction closes to singular, cannot proceed. Target points are too close to each other, aborting initialization."), 1u);
		EXPECT_FALSE(m_shots->mask(0));
	}

	TEST_F(PointDirectionTest, EpipolarLines)
	{
		annotate(m_x0, m_x1);
		m_init->updateEpipolarLines(0, 0);
		const auto& line = m_init->epipolarLines[0][0][1];
		ASSERT_TRUE(line);
		const Eigen::Vector3d seen = onShot(1, m_x0);
		EXPECT_LT((seen - line->start()).cross(line->direction().normalized()).norm(), 0.01);
		EXPECT_FALSE(m_init->epipolarLines[0][0][0]);

		// Fan-beam shots: the image row through the point.
		m_reg->shotsWithGeomGeom().useFanBeam = true;
		m_init->updateEpipolarLines(0, 0);
		const Eigen::Vector3d at = m_init->p_shotTargetPoints(0)->value()[0];
		const Eigen::Matrix4d toTexture1 = Utils::textureToWorldMatrix(*m_shots->get(1)).inverse();
		const double v = (Utils::textureToWorldMatrix(*m_shots->get(0)).inverse() * at.homogeneous()).y();
		ASSERT_TRUE(m_init->epipolarLines[0][0][1]);
		EXPECT_NEAR((toTexture1 * m_init->epipolarLines[0][0][1]->start().homogeneous()).y(), v, 1e-9);
		EXPECT_NEAR((toTexture1 * m_init->epipolarLines[0][0][1]->end().homogeneous()).y(), v, 1e-9);
		m_reg->shotsWithGeomGeom().useFanBeam = false;

		// Shot 0 without points clears only its row; a cylindrical detector clears the table.
		m_init->updateEpipolarLines(1, 0);
		ASSERT_TRUE(m_init->epipolarLines[0][1][0]);
		m_init->p_shotTargetPoints(0)->setValue(Points{});
		m_init->updateEpipolarLines(0, 0);
		EXPECT_FALSE(m_init->epipolarLines[0][0][1]);
		EXPECT_TRUE(m_init->epipolarLines[0][1][0]);
		DetectorPropertiesDataComponent::getOrCreate(*m_shots).p_curvature.setValue(DetectorPropertiesDataComponent::Curvature(1));
		m_init->updateEpipolarLines(1, 0);
		EXPECT_FALSE(m_init->epipolarLines[0][1][0]);
		m_init->updateEpipolarLines(7, 0);
	}
}
