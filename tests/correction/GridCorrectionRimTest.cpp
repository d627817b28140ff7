// Grid distortion correction on plates as a detector shows them: lattices that reach the field of
// view's rim or run past it (beads cut by the field's edge), turned lattices and weak distortions.
// The plates come from a model of their own: a bead lattice, a radial and tangential distortion
// about a point off the frame centre, discs rendered by supersampling, a dark ground outside the
// field and noise.
#include "correction/GridBasedDistortionCorrection.h"

#include "host/core/LogCapture.h"
#include "host/lib/SharedImageSet.h"
#include "tests/support/GlContext.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace
{
	using namespace Kestrion;
	using CT::GridBasedDistortionCorrection;
	namespace RimUtils = CT::GridBasedDistortionCorrectionUtils;

	constexpr int s_rimFrame = 256;
	constexpr double s_rimSpacing = 0.5;
	constexpr double s_rimField = 60.0;
	constexpr double s_rimBead = 1.2;
	constexpr double s_rimLevel = 1000.0;
	constexpr double s_rimGround = 20.0;
	// The 11 x 11 lattice has its corner beads 2.5 mm inside the field's rim.
	const double s_rimPitch = (s_rimField - 2.5) / (5.0 * std::numbers::sqrt2);

	struct RimPlate
	{
		const char* name;
		int half;          // beads run from -half to half along both lattice axes
		double turn;       // degrees
		double edgeShift;  // pixels the distortion moves a point on the field's rim
		bool warp = false; // a quadrant of the plate moved by a fifth of the pitch: no smooth field fits

		Eigen::Vector2d bead(int i, int j) const
		{
			const Eigen::Rotation2Dd r(turn * std::numbers::pi / 180.0);
			return r * (s_rimPitch * Eigen::Vector2d(i, j)) + Eigen::Vector2d(0.4, -0.3);
		}
		/// Radial and tangential distortion about a point off the centre; at the rim the radial
		/// part moves a point by edgeShift pixels, the tangential one by a third of that.
		Eigen::Vector2d distort(const Eigen::Vector2d& x) const
		{
			const Eigen::Vector2d c(1.5, -1.0);
			const Eigen::Vector2d u = x - c;
			const double r2 = u.squaredNorm(), R2 = s_rimField * s_rimField;
			const double k = edgeShift * s_rimSpacing / (s_rimField * R2);
			const double t = edgeShift * s_rimSpacing / (3.0 * R2);
			const Eigen::Vector2d tangential(2.0 * t * u.x() * u.y() + 0.5 * t * (r2 + 2.0 * u.x() * u.x()), t * (r2 + 2.0 * u.y() * u.y()) + t * u.x() * u.y());
			Eigen::Vector2d d = c + u * (1.0 + k * r2) + tangential;
			if (warp && x.x() > 0.0 && x.y() > 0.0)
				d += Eigen::Vector2d(s_rimPitch / 5.0, 0.0);
			return d;
		}
	};

	double rimWorldOfPixel(int p)
	{
		return s_rimSpacing * (p - 0.5 * (s_rimFrame - 1));
	}

	std::shared_ptr<SharedImage> renderRimPlate(const RimPlate& plate, unsigned seed)
	{
		ImageDescriptor d(PixelType::Float, s_rimFrame, s_rimFrame);
		d.spacing = Eigen::Vector3d(s_rimSpacing, s_rimSpacing, 1.0);
		auto mem = std::make_unique<TypedImage<float>>(d);
		std::vector<double> beads;
		for (int j = -plate.half; j <= plate.half; ++j)
			for (int i = -plate.half; i <= plate.half; ++i)
			{
				const Eigen::Vector2d b = plate.distort(plate.bead(i, j));
				beads.push_back(b.x());
				beads.push_back(b.y());
			}
		std::vector<double> image(size_t(s_rimFrame) * s_rimFrame, 0.0);
		for (int y = 0; y < s_rimFrame; ++y)
			for (int x = 0; x < s_rimFrame; ++x)
			{
				double sum = 0.0;
				for (int s = 0; s < 16; ++s)
				{
					const double px = rimWorldOfPixel(x) + s_rimSpacing * (-0.375 + 0.25 * (s % 4));
					const double py = rimWorldOfPixel(y) + s_rimSpacing * (-0.375 + 0.25 * (s / 4));
					sum += px * px + py * py <= s_rimField * s_rimField ? s_rimLevel : s_rimGround;
				}
				image[size_t(y) * s_rimFrame + size_t(x)] = sum / 16.0;
			}
		// Each bead darkens the pixels its disc covers (by 60 %), the field's edge cuts it.
		for (size_t b = 0; b < beads.size(); b += 2)
		{
			const double bx = beads[b], by = beads[b + 1];
			const int cx = int(std::lround(bx / s_rimSpacing + 0.5 * (s_rimFrame - 1)));
			const int cy = int(std::lround(by / s_rimSpacing + 0.5 * (s_rimFrame - 1)));
			for (int y = std::max(cy - 4, 0); y <= std::min(cy + 4, s_rimFrame - 1); ++y)
				for (int x = std::max(cx - 4, 0); x <= std::min(cx + 4, s_rimFrame - 1); ++x)
				{
					double covered = 0.0;
					for (int s = 0; s < 64; ++s)
					{
						const double px = rimWorldOfPixel(x) + s_rimSpacing * (-0.4375 + 0.125 * (s % 8));
						const double py = rimWorldOfPixel(y) + s_rimSpacing * (-0.4375 + 0.125 * (s / 8));
						if ((px - bx) * (px - bx) + (py - by) * (py - by) <= s_rimBead * s_rimBead && px * px + py * py <= s_rimField * s_rimField)
							covered += 1.0 / 64.0;
					}
					image[size_t(y) * s_rimFrame + size_t(x)] -= 0.6 * s_rimLevel * covered;
				}
		}
		std::mt19937 random(seed);
		std::normal_distribution<double> noise(0.0, 4.0);
		for (int y = 0; y < s_rimFrame; ++y)
			for (int x = 0; x < s_rimFrame; ++x)
				mem->at(x, y) = float(image[size_t(y) * s_rimFrame + size_t(x)] + noise(random));
		return std::make_shared<SharedImage>(std::move(mem));
	}

	/// Centroid of the darkening about a bead whose disc lies wholly inside the field, found from
	/// `start` (world), in world units; empty when the window leaves the frame.
	std::optional<Eigen::Vector2d> rimCentroid(const SharedImage& frame, Eigen::Vector2d start)
	{
		const auto* mem = TypedImage<float>::cast(frame.mem());
		const ImageDescriptorWorld world = frame.descriptorWorld();
		for (int pass = 0; pass < 4; ++pass)
		{
			const Eigen::Vector3d c = world.worldToPixel(Eigen::Vector3d(start.x(), start.y(), 0.0));
			const double window = pass == 0 ? 6.0 : s_rimBead / s_rimSpacing + 2.0;
			Eigen::Vector2d sum = Eigen::Vector2d::Zero();
			double weight = 0.0;
			for (int y = int(std::floor(c.y() - window)); y <= int(std::ceil(c.y() + window)); ++y)
				for (int x = int(std::floor(c.x() - window)); x <= int(std::ceil(c.x() + window)); ++x)
				{
					if (x < 0 || y < 0 || x >= mem->width() || y >= mem->height())
						return std::nullopt;
					// The ground outside the field and the field's soft edge are no bead.
					const Eigen::Vector3d p = world.pixelToWorld(Eigen::Vector3d(x, y, 0.0));
					if (std::hypot(x - c.x(), y - c.y()) > window || p.head<2>().norm() > s_rimField - 0.75 || mem->at(x, y) < 0.25 * s_rimLevel)
						continue;
					const double w = std::max(0.0, s_rimLevel - mem->at(x, y) - 12.0);
					sum += w * Eigen::Vector2d(x, y);
					weight += w;
				}
			if (!(weight > 0.0))
				return std::nullopt;
			start = world.pixelToWorld(Eigen::Vector3d(sum.x() / weight, sum.y() / weight, 0.0)).head<2>();
		}
		return start;
	}

	struct RimResidual
	{
		double rms = 0.0;
		double largest = 0.0;
		size_t beads = 0;
	};

	/// Distances (pixels) of the beads that lie wholly inside the field, measured in `frame`, from
	/// their best similarity lattice.
	RimResidual rimLatticeResidual(const SharedImage& frame, const RimPlate& plate)
	{
		std::vector<Eigen::Vector2d> indices, centres;
		for (int j = -plate.half; j <= plate.half; ++j)
			for (int i = -plate.half; i <= plate.half; ++i)
			{
				const Eigen::Vector2d seen = plate.distort(plate.bead(i, j));
				if (seen.norm() > s_rimField - s_rimBead - 1.5)
					continue;
				if (const auto c = rimCentroid(frame, seen))
				{
					indices.emplace_back(i, j);
					centres.push_back(*c);
				}
			}
		RimResidual r;
		r.beads = indices.size();
		if (indices.size() < 4)
			return r;
		const auto fit = RimUtils::fitScaleAndRotation(indices, centres);
		double sum = 0.0;
		for (size_t k = 0; k < indices.size(); ++k)
		{
			const double e = (centres[k] - (fit.scale * fit.rotation * indices[k] + fit.translation)).norm() / s_rimSpacing;
			sum += e * e;
			r.largest = std::max(r.largest, e);
		}
		r.rms = std::sqrt(sum / double(indices.size()));
		return r;
	}

	/// Darkest pixel well inside the field away from any bead (a hole left by the correction).
	double rimDarkestGround(const SharedImage& frame, const RimPlate& plate)
	{
		const auto* mem = TypedImage<float>::cast(frame.mem());
		std::vector<char> nearBead(size_t(s_rimFrame) * s_rimFrame, 0);
		const int reach = int(std::ceil((s_rimBead + 3.0) / s_rimSpacing));
		for (int j = -plate.half; j <= plate.half; ++j)
			for (int i = -plate.half; i <= plate.half; ++i)
			{
				const Eigen::Vector2d b = plate.distort(plate.bead(i, j)) / s_rimSpacing + Eigen::Vector2d::Constant(0.5 * (s_rimFrame - 1));
				for (int y = std::max(int(b.y()) - reach, 0); y <= std::min(int(b.y()) + reach, s_rimFrame - 1); ++y)
					for (int x = std::max(int(b.x()) - reach, 0); x <= std::min(int(b.x()) + reach, s_rimFrame - 1); ++x)
						nearBead[size_t(y) * s_rimFrame + size_t(x)] = 1;
			}
		double darkest = s_rimLevel;
		for (int y = 0; y < s_rimFrame; ++y)
			for (int x = 0; x < s_rimFrame; ++x)
				if (!nearBead[size_t(y) * s_rimFrame + size_t(x)] && std::hypot(rimWorldOfPixel(x), rimWorldOfPixel(y)) < s_rimField - 3.0)
					darkest = std::min(darkest, double(mem->at(x, y)));
		return darkest;
	}

	class GridCorrectionRim : public Test::GlTest
	{
	};

	TEST_F(GridCorrectionRim, PlatesReachingTheRimAreCorrectedOntoALattice)
	{
		const std::vector<RimPlate> plates = {
			{"9 x 9 inside", 4, 0.0, 4.0},
			{"11 x 11 to the rim", 5, 0.0, 4.0},
			{"11 x 11 turned", 5, 7.0, 4.0},
			{"13 x 13 past the rim", 6, 0.0, 4.0},
			{"weak", 5, 0.0, 1.0},
			{"quadrant moved", 4, 0.0, 4.0, true},
		};
		auto projections = std::make_unique<SharedImageSet>();
		projections->setModality(Data::Modality::Xray);
		std::vector<RimResidual> before;
		for (size_t f = 0; f < plates.size(); ++f)
		{
			projections->add(renderRimPlate(plates[f], unsigned(17 + f)));
			before.push_back(rimLatticeResidual(*projections->get(int(f)), plates[f]));
		}
		const auto* warped = TypedImage<float>::cast(projections->mem(int(plates.size()) - 1));
		const std::vector<float> warpedBefore(warped->data(), warped->data() + warped->elementCount());
		GridBasedDistortionCorrection correction(*projections);
		correction.p_inpaintBeads.setValue(false);
		Log::Capture log;
		correction.compute();
		ASSERT_EQ(correction.status(), 0);
		// The frame no smooth field fits is left as it was, and the warning names it.
		const size_t last = plates.size() - 1;
		warped = TypedImage<float>::cast(projections->mem(int(last)));
		EXPECT_EQ(std::vector<float>(warped->data(), warped->data() + warped->elementCount()), warpedBefore);
		EXPECT_TRUE(log.contains("Frame " + std::to_string(last) + " left unchanged: ")) << "no warning names the frame";
		for (size_t f = 0; f < last; ++f)
		{
			SCOPED_TRACE(plates[f].name);
			EXPECT_FALSE(log.contains("Frame " + std::to_string(f) + " left unchanged"));
			const RimResidual after = rimLatticeResidual(*projections->get(int(f)), plates[f]);
			RecordProperty(std::string(plates[f].name) + " rms before/after px", std::to_string(before[f].rms) + " " + std::to_string(after.rms));
			// The plate was distorted (a similarity leaves a fifth of a pixel even on the weak one),
			// and no bead measured before is lost to the correction.
			EXPECT_GT(before[f].rms, 0.2);
			EXPECT_GE(after.beads, before[f].beads);
			EXPECT_LT(after.rms, 0.1) << "before " << before[f].rms;
			EXPECT_GT(rimDarkestGround(*projections->get(int(f)), plates[f]), 0.8 * s_rimLevel);
		}
	}
}
