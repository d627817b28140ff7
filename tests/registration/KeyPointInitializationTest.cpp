// The key-point initialisation: editing and configuration of the key points, the pose fit on
// biplanar shots of known geometry, the box masks and the epipolar lines.
#include "data/DetectorPropertiesDataComponent.h"
#include "geometry/PointProjection.h"
#include "host/core/SettingLimits.h"
#include "host/lib/Pose.h"
#include "host/lib/Progress.h"
#include "host/seg/MaskEditor.h"
#include "registration/XRay2D3DRegistrationInitializationKeyPoints.h"
#include "tests/registration/XRay2D3DFixtures.h"

#include <Eigen/Geometry>

namespace Kestrion::CT::RegistrationTest
{
	namespace
	{
		class KeyPointTest : public XRay2D3DFixture
		{
		protected:
			void SetUp() override
			{
				XRay2D3DFixture::SetUp();
				m_reg = make();
				m_init = m_reg->initKeyPoints();
				ASSERT_TRUE(m_init);
				m_reg->signalParametersChanged.connect([this] { ++m_ownerSignals; });
			}

			/// Shot j's texture coordinates of world point p.
			Eigen::Vector2d texture(int j, const Eigen::Vector3d& p) const { return Utils::project(*m_shots, j, {p}, ImageMath::TextureCoordinates).front(); }

			/// World point p as annotated on shot j: image coordinates, z = 0.
			Eigen::Vector3d annotation(int j, const Eigen::Vector3d& p) const
			{
				const Eigen::Vector2d t = texture(j, p);
				const Eigen::Vector4d b = Utils::textureToImageMatrix(*m_shots->get(j)) * Eigen::Vector4d(t.x(), t.y(), 0.0, 1.0);
				return Eigen::Vector3d(b.x() / b.w(), b.y() / b.w(), 0.0);
			}

			/// Volume points X_k, annotated on both shots as seen under `pose`.
			void annotate(const Eigen::Matrix4d& pose)
			{
				for (size_t k = 0; k < m_points.size(); ++k)
				{
					const std::string name = "p" + std::to_string(k);
					m_init->setVolumeKeyPoint(name, m_points[k]);
					for (int j = 0; j < 2; ++j)
						m_init->setShotKeyPoint(j, name, annotation(j, (pose * m_points[k].homogeneous()).head<3>()));
				}
			}

			Eigen::Vector3d mean() const
			{
				Eigen::Vector3d s = Eigen::Vector3d::Zero();
				for (const auto& p : m_points)
					s += p;
				return s / double(m_points.size());
			}

			std::unique_ptr<XRay2D3DRegistrationAlgorithm> m_reg;
			XRay2D3DRegistrationInitializationKeyPoints* m_init = nullptr;
			int m_ownerSignals = 0;
			const std::vector<Eigen::Vector3d> m_points{{20.0, 0.0, 0.0}, {0.0, 25.0, 5.0}, {-15.0, -10.0, 20.0}, {5.0, -20.0, -15.0}};
		};

		class KeyPointPoseTest : public KeyPointTest
		{
		protected:
			void SetUp() override
			{
				RegistrationFixture::SetUp();
				m_volume = phantom(64, 90.0);
				ASSERT_TRUE(m_volume);
				m_shots = simulateShots(*m_volume, 2, 128);
				ASSERT_TRUE(m_shots);
				m_reg = make();
				m_init = m_reg->initKeyPoints();
				ASSERT_TRUE(m_init);
			}
		};
	}

	TEST_F(KeyPointTest, Editing)
	{
		const Eigen::Vector3d a(1.0, 2.0, 0.0);
		m_init->setShotKeyPoint(0, "a", a);
		auto* p = m_init->p_shotKeyPoint(0, "a");
		ASSERT_TRUE(p);
		EXPECT_EQ(p->attribute("hidden"), "");
		EXPECT_EQ(*p->defaultValue(), a);
		int parameterSignals = 0;
		p->signalValueChanged.connect([&] { ++parameterSignals; });
		m_init->setShotKeyPoint(0, "a", a);
		EXPECT_EQ(parameterSignals, 0);
		EXPECT_EQ(m_ownerSignals, 2);
		m_init->setShotKeyPoint(0, "a", Eigen::Vector3d(3.0, 2.0, 0.0));
		EXPECT_EQ(parameterSignals, 1);
		EXPECT_EQ(m_ownerSignals, 3);

		// Invalid shots: the message with the index, nothing else.
		{
			Log::Capture log;
			m_init->setShotKeyPoint(-1, "b", a);
			m_init->setShotKeyPoint(2, "b", a);
			EXPECT_EQ(log.count("Invalid shot number-1provided"), 1u);
			EXPECT_EQ(log.count("Invalid shot number2provided"), 1u);
			EXPECT_EQ(m_ownerSignals, 3);
			EXPECT_EQ(m_init->p_shotKeyPoint(-1, "b"), nullptr);
			m_init->unsetShotKeyPoint(-1, "b");
		}
		// Unsetting a missing name still signals.
		m_init->unsetShotKeyPoint(1, "missing");
		m_init->unsetVolumeKeyPoint("missing");
		EXPECT_EQ(m_ownerSignals, 5);

		// Readiness needs a name on the volume and on a shot.
		EXPECT_FALSE(m_init->canInitialize());
		m_init->setVolumeKeyPoint("v", Eigen::Vector3d(4.0, 5.0, 6.0));
		EXPECT_EQ(m_init->volumeKeyPoints().at("v")->attribute("hidden"), "true");
		EXPECT_FALSE(m_init->canInitialize());
		EXPECT_FALSE(m_init->forwardProjection("a", 0));
		m_init->setShotKeyPoint(1, "v", a);
		EXPECT_TRUE(m_init->canInitialize());
		EXPECT_EQ(m_init->p_volumeKeyPoint("new")->value(), Eigen::Vector3d::Zero());
		m_init->unsetVolumeKeyPoint("new");

		// Round trip: the "Volume" and "Shot<i>" blocks, hidden on the volume points only.
		m_init->setShotKeyPoint(0, "b", Eigen::Vector3d(-1.0, -2.0, 0.0));
		Properties saved;
		m_init->configuration(&saved);
		ASSERT_TRUE(saved.subProperties("Volume") && saved.subProperties("Shot0") && saved.subProperties("Shot1"));
		EXPECT_EQ(saved.subProperties("Volume")->paramAttribute("keyPoint_v", "hidden"), std::optional<std::string>("true"));
		EXPECT_FALSE(saved.subProperties("Shot0")->paramAttribute("keyPoint_a", "hidden"));
		auto again = make();
		again->initKeyPoints()->configure(&saved);
		EXPECT_EQ(again->initKeyPoints()->p_shotKeyPoint(0, "a")->value(), Eigen::Vector3d(3.0, 2.0, 0.0));
		EXPECT_EQ(again->initKeyPoints()->p_shotKeyPoint(0, "b")->value(), Eigen::Vector3d(-1.0, -2.0, 0.0));
		EXPECT_EQ(again->initKeyPoints()->p_shotKeyPoint(1, "v")->value(), a);
		EXPECT_EQ(again->initKeyPoints()->volumeKeyPoints().at("v")->value(), Eigen::Vector3d(4.0, 5.0, 6.0));
		// Through the registration's own configuration as well.
		Properties whole;
		m_reg->configuration(&whole);
		auto third = make();
		third->configure(&whole);
		EXPECT_TRUE(third->initKeyPoints()->canInitialize());
		EXPECT_EQ(third->initKeyPoints()->p_shotKeyPoint(0, "b")->value(), Eigen::Vector3d(-1.0, -2.0, 0.0));
	}

	TEST_F(KeyPointTest, ConfigurationBlocks)
	{
		m_init->setShotKeyPoint(0, "a", Eigen::Vector3d::Zero());
		m_init->setShotKeyPoint(0, "b", Eigen::Vector3d::Zero());
		m_init->setShotKeyPoint(1, "c", Eigen::Vector3d::Zero());
		m_init->setVolumeKeyPoint("v", Eigen::Vector3d::Ones());
		Properties p;
		Properties* shot0 = p.subProperties("Shot0", true);
		shot0->setParam("keyPoint_a", Eigen::Vector2d(7.0, 8.0));
		shot0->setParam("keyPoint_", Eigen::Vector3d(1.0, 1.0, 1.0));
		Properties* volume = p.subProperties("Volume", true);
		volume->setParam("keyPoint_v", Eigen::Vector2d(1.0, 2.0));
		volume->setParam("keyPoint_w", Eigen::Vector3d(1.0, 2.0, 3.0));
		Log::Capture log;
		m_init->configure(&p);
		EXPECT_EQ(m_init->p_shotKeyPoint(0, "a")->value(), Eigen::Vector3d(7.0, 8.0, 0.0));
		EXPECT_FALSE(m_init->p_shotKeyPoint(0, "b"));
		EXPECT_FALSE(m_init->p_shotKeyPoint(0, ""));
		EXPECT_TRUE(m_init->p_shotKeyPoint(1, "c"));
		EXPECT_EQ(log.count("invalid parameter keyPoint_ in configuration"), 1u);
		EXPECT_EQ(log.count("invalid parameter value for keyPoint_v configuration"), 1u);
		// The unreadable volume point keeps its value; the new one is hidden.
		EXPECT_EQ(m_init->volumeKeyPoints().at("v")->value(), Eigen::Vector3d::Ones());
		EXPECT_EQ(m_init->volumeKeyPoints().at("w")->attribute("hidden"), "true");
		m_init->configure(nullptr);
	}

	TEST_F(KeyPointPoseTest, BiplanarPose)
	{
		EXPECT_EQ(m_shots->size(), 2);
		const Eigen::Matrix4d truth = Pose::eulerToMat(Eigen::Vector3d(3.0, -2.0, 1.5), Eigen::Vector3d(4.0, -3.0, 5.0));
		annotate(truth);
		// A shot-only point at the image's right border widens shot 0's box up to the cut.
		const Eigen::Vector3d extent = m_shots->get(0)->descriptor().extent();
		m_init->setShotKeyPoint(0, "edge", Eigen::Vector3d(0.49 * extent.x(), 0.0, 0.0));
		ASSERT_TRUE(m_init->canInitialize());
		// Shot 1 keeps the mask it has; the selection is restored.
		m_shots->setSelection(Selection(std::vector<int>{1}));
		m_reg->maskEditor()->setMaskType(MaskEditor::Box, 1);
		const auto shot1Mask = m_shots->mask(1);

		Log::Capture log;
		const auto result = m_init->initialize(m_reg->shotsWithGeomGeom(), *m_shots, *m_volume, m_reg->maskEditor());
		ASSERT_TRUE(result);
		EXPECT_EQ(log.count("Successfully optimized"), 1u);
		EXPECT_TRUE(result->rotationCenter.isApprox(mean(), 1e-12));
		EXPECT_EQ(m_shots->selection(), Selection(std::vector<int>{1}));
		EXPECT_EQ(m_shots->mask(1), shot1Mask);
		const auto* box = dynamic_cast<const TextureBoxMask*>(m_shots->mask(0).get());
		ASSERT_TRUE(box);
		double lo = 1.0, hi = 0.0, loV = 1.0, hiV = 0.0;
		for (const auto& p : m_points)
		{
			const Eigen::Vector2d t = texture(0, (truth * p.homogeneous()).head<3>());
			lo = std::min(lo, t.x()), hi = std::max(hi, t.x()), loV = std::min(loV, t.y()), hiV = std::max(hiV, t.y());
		}
		EXPECT_NEAR(box->min().x(), std::max(lo - 0.1, 0.0), 1e-4);
		EXPECT_NEAR(box->max().x(), 1.0, 1e-6);
		EXPECT_NEAR(box->min().y(), std::max(std::min(loV, 0.5) - 0.1, 0.0), 1e-4);
		EXPECT_NEAR(box->max().y(), std::min(std::max(hiV, 0.5) + 0.1, 1.0), 1e-4);

		// The registration applies it: its pose is the true one.
		m_reg->p_initializationMode.setValue(XRay2D3DRegistrationAlgorithm::KeyPoints);
		const Eigen::Matrix4d iso = m_reg->shotsWithGeomGeom().isoMatrix();
		ASSERT_TRUE(m_reg->initialize());
		const Eigen::Affine3d error((iso * truth).inverse() * m_reg->shotsWithGeomGeom().isoMatrix());
		EXPECT_LT(error.translation().norm(), 0.1);
		EXPECT_LT(Eigen::AngleAxisd(error.rotation()).angle() * 180.0 / M_PI, 0.05);
		EXPECT_TRUE(m_reg->rotationCenter().isApprox(mean(), 1e-6));
	}

	TEST_F(KeyPointPoseTest, ExactAndMissingCorrespondences)
	{
		annotate(Eigen::Matrix4d::Identity());
		{
			Log::Capture log;
			const auto result = m_init->initialize(m_reg->shotsWithGeomGeom(), *m_shots, *m_volume, nullptr);
			ASSERT_TRUE(result);
			EXPECT_EQ(result->transformation, Eigen::Matrix4d::Identity());
			EXPECT_TRUE(result->rotationCenter.isApprox(mean(), 1e-12));
			EXPECT_FALSE(m_shots->mask(0));
		}
		// Forward projection gives the annotation of a volume point.
		EXPECT_TRUE(m_init->forwardProjection("p1", 1)->isApprox(annotation(1, m_points[1]).head<2>(), 1e-9));
		EXPECT_FALSE(m_init->forwardProjection("p1", 2));
		EXPECT_FALSE(m_init->forwardProjection("p1", -1));

		// Shots without cone-beam geometry project nothing: no result, whatever the residuals.
		{
			SharedImageSet bare;
			for (int j = 0; j < 2; ++j)
				bare.add(std::make_shared<SharedImage>(m_shots->get(j)->descriptor()));
			EXPECT_FALSE(m_init->initialize(m_reg->shotsWithGeomGeom(), bare, *m_volume, nullptr));
		}

		for (int j = 0; j < 2; ++j)
			for (size_t k = 0; k < m_points.size(); ++k)
				m_init->unsetShotKeyPoint(j, "p" + std::to_string(k));
		EXPECT_FALSE(m_init->canInitialize());
		Log::Capture log;
		EXPECT_FALSE(m_init->initialize(m_reg->shotsWithGeomGeom(), *m_shots, *m_volume, m_reg->maskEditor()));
		// Said as what is missing, before the fit could complain about its measurement count.
		EXPECT_EQ(log.count("Key points are missing: the key-point initialisation needs at least 3 points named on the volume and on a shot (keyPoint_NAME in the "
							"blocks Volume and Shot0, Shot1, ...), found 0"),
			1u);
		EXPECT_EQ(log.count("Invalid number of measurements"), 0u);
		EXPECT_EQ(log.count("Optimization failed"), 0u);
		EXPECT_FALSE(m_shots->mask(0));
	}

	// Points that are not numbers or lie absurdly far are refused by name, before the fit, and a
	// host refuses them before a run by their limits.
	TEST_F(KeyPointTest, UnusableKeyPointsAreNamed)
	{
		annotate(Eigen::Matrix4d::Identity());
		m_init->setVolumeKeyPoint("p0", Eigen::Vector3d(std::nan(""), 0.0, 0.0));
		m_init->setShotKeyPoint(1, "p2", Eigen::Vector3d(1e308, 2.0, 0.0));
		Properties settings;
		m_reg->configuration(&settings);
		EXPECT_EQ(SettingLimits::firstProblem(settings), std::optional<std::string>("Volume/keyPoint_p0 = nan 0 0: is not a number"));
		Log::Capture log;
		const Eigen::Matrix4d before = m_reg->shotsWithGeomGeom().isoMatrix();
		EXPECT_FALSE(m_init->initialize(m_reg->shotsWithGeomGeom(), *m_shots, *m_volume, m_reg->maskEditor()));
		EXPECT_EQ(log.count("Key points that are not numbers or lie beyond 1000000 mm: keyPoint_p0 on the volume (nan 0 0), keyPoint_p2 on shot 1 (1e+308 2)"), 1u);
		EXPECT_EQ(log.count("Optimization failed"), 0u);
		EXPECT_EQ(m_reg->shotsWithGeomGeom().isoMatrix(), before);
	}

	// The fit follows the registration's progress: cancelled, it applies nothing, and the run that
	// would initialise with it ends as cancelled, not as an error.
	TEST_F(KeyPointTest, ACancelledFitAppliesNothing)
	{
		annotate(Pose::eulerToMat(Eigen::Vector3d(3.0, -2.0, 1.5), Eigen::Vector3d(4.0, -3.0, 5.0)));
		Progress cancelled;
		cancelled.cancel();
		m_reg->setProgress(&cancelled);
		m_reg->p_initializationMode.setValue(XRay2D3DRegistrationAlgorithm::KeyPoints);
		const Eigen::Matrix4d iso = m_reg->shotsWithGeomGeom().isoMatrix();
		Log::Capture log;
		EXPECT_FALSE(m_init->initialize(m_reg->shotsWithGeomGeom(), *m_shots, *m_volume, m_reg->maskEditor()));
		EXPECT_EQ(log.count("Optimization cancelled"), 1u);
		EXPECT_FALSE(m_shots->mask(0));
		m_reg->compute();
		EXPECT_EQ(m_reg->status(), Algorithm::Cancelled);
		EXPECT_FALSE(m_reg->p_initialized.value());
		EXPECT_EQ(m_reg->shotsWithGeomGeom().isoMatrix(), iso);
		EXPECT_EQ(m_reg->history().size(), 1u);
		m_reg->setProgress(nullptr);
	}

	TEST_F(KeyPointPoseTest, EpipolarLines)
	{
		// The second shot's image placed in the world off the identity, so that its plane is not
		// z = 0 by chance.
		Eigen::Matrix4d placed = Eigen::Matrix4d::Identity();
		placed.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.4, Eigen::Vector3d(1.0, 2.0, -1.0).normalized()).toRotationMatrix();
		placed.block<3, 1>(0, 3) = Eigen::Vector3d(12.0, -30.0, 7.5);
		m_shots->get(1)->setMatrixToWorld(placed);
		const Eigen::Vector3d x(10.0, -5.0, 3.0);
		m_init->setShotKeyPoint(0, "a", annotation(0, x));
		m_init->updateEpipolarLines(0, "a");
		const auto& table = m_init->epipolarLines.at("a");
		ASSERT_EQ(table.size(), 2u);
		ASSERT_TRUE(table[0][1]);
		EXPECT_FALSE(table[0][0]);
		const Eigen::Vector2d t1 = texture(1, x);
		const Eigen::Vector3d seen = (Utils::textureToWorldMatrix(*m_shots->get(1)) * Eigen::Vector4d(t1.x(), t1.y(), 0.0, 1.0)).head<3>();
		EXPECT_LT((seen - table[0][1]->start()).cross(table[0][1]->direction().normalized()).norm(), 0.01);
		// Both end points lie on the shot's image plane, the plane of its pixel centres in the world.
		const ImageDescriptorWorld shot1 = m_shots->get(1)->descriptorWorld();
		const Eigen::Vector3d corner = shot1.pixelToWorld(Eigen::Vector3d::Zero());
		const Eigen::Vector3d normal = (shot1.pixelToWorld(Eigen::Vector3d::UnitX()) - corner).cross(shot1.pixelToWorld(Eigen::Vector3d::UnitY()) - corner).normalized();
		EXPECT_LT(std::abs(normal.dot(table[0][1]->start() - corner)), 1e-9);
		EXPECT_LT(std::abs(normal.dot(table[0][1]->end() - corner)), 1e-9);
		// And on the image itself: its ends are on the border, within the frame.
		for (const Eigen::Vector3d& end : {table[0][1]->start(), table[0][1]->end()})
		{
			const Eigen::Vector3d pixel = shot1.worldToPixel(end);
			EXPECT_GE(pixel.x(), -0.5 - 1e-9);
			EXPECT_LE(pixel.x(), shot1.descriptor.width - 0.5 + 1e-9);
			EXPECT_GE(pixel.y(), -0.5 - 1e-9);
			EXPECT_LE(pixel.y(), shot1.descriptor.height - 0.5 + 1e-9);
		}

		// Fan-beam shots: the image row through the point.
		const double row = texture(0, x).y();
		m_reg->shotsWithGeomGeom().useFanBeam = true;
		m_init->updateEpipolarLines(0, "a");
		const Eigen::Matrix4d toTexture1 = Utils::textureToWorldMatrix(*m_shots->get(1)).inverse();
		ASSERT_TRUE(table[0][1]);
		EXPECT_NEAR((toTexture1 * table[0][1]->start().homogeneous()).y(), row, 1e-9);
		EXPECT_NEAR((toTexture1 * table[0][1]->end().homogeneous()).y(), row, 1e-9);
		m_reg->shotsWithGeomGeom().useFanBeam = false;

		// A missing key point clears only its row; unknown names and shots change nothing.
		m_init->setShotKeyPoint(1, "a", annotation(1, x));
		m_init->updateEpipolarLines(1, "a");
		m_init->updateEpipolarLines(0, "a");
		ASSERT_TRUE(table[1][0] && table[0][1]);
		m_init->unsetShotKeyPoint(0, "a");
		m_init->updateEpipolarLines(0, "a");
		EXPECT_FALSE(table[0][1]);
		EXPECT_TRUE(table[1][0]);
		m_init->updateEpipolarLines(5, "a");
		m_init->unsetEpipolarLines(0, "never");
		EXPECT_FALSE(m_init->epipolarLines.count("never"));
		// A cylindrical detector empties the whole table.
		DetectorPropertiesDataComponent::getOrCreate(*m_shots).p_curvature.setValue(DetectorPropertiesDataComponent::Curvature(1));
		m_init->updateEpipolarLines(0, "a");
		EXPECT_FALSE(table[1][0]);
	}
}
