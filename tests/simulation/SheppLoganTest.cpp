// The ellipsoid phantom: settings, sums against an independent containment test, soft edges,
// the bead-shell geometry and the refused cases.
#include "simulation/SheppLogan.h"

#include "host/core/LogCapture.h"
#include "host/core/Properties.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace
{
	using namespace Kestrion;
	using CT::SheppLogan;

	/// Normalised coordinate of voxel index i on a grid of dim voxels.
	double coord(int i, int dim) { return (i - dim / 2.0 + 0.5) * 2.0 / dim; }
	/// Voxel index nearest to a normalised coordinate.
	int nearest(double c, int dim) { return std::clamp(int(std::lround(c * dim / 2.0 + dim / 2.0 - 0.5)), 0, dim - 1); }

	/// Containment written independently of the phantom code: each record's rotation as composed
	/// axis rotations (phi about z, theta about x, psi about z, each turning the coordinate axes).
	/// The rotations are composed once per record: the bead shell's sums test hundreds of
	/// records at every point.
	class ReferencePhantom
	{
	public:
		ReferencePhantom(const double* records, int count)
			: m_records(records)
		{
			const double d = std::numbers::pi / 180.0;
			for (int e = 0; e < count; ++e)
			{
				const double* r = records + 10 * e;
				m_turns.push_back((Eigen::AngleAxisd(-r[9] * d, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(-r[8] * d, Eigen::Vector3d::UnitX()) *
					Eigen::AngleAxisd(-r[7] * d, Eigen::Vector3d::UnitZ()))
									  .toRotationMatrix());
			}
		}

		/// Written out in scalars: the sums run unoptimised, where each small matrix product would
		/// be a chain of calls.
		bool inside(int e, const Eigen::Vector3d& p) const
		{
			const double* r = m_records + 10 * e;
			const Eigen::Matrix3d& t = m_turns[size_t(e)];
			double sum = 0.0;
			for (int i = 0; i < 3; ++i)
			{
				const double q = t(i, 0) * p[0] + t(i, 1) * p[1] + t(i, 2) * p[2] - r[4 + i];
				const double s = q / r[1 + i];
				sum += s * s;
			}
			return sum <= 1.0;
		}

		double sum(const Eigen::Vector3d& p) const
		{
			double sum = 0.0;
			for (int e = 0; e < int(m_turns.size()); ++e)
				if (inside(e, p))
					sum += m_records[10 * e];
			return sum;
		}

	private:
		const double* m_records;
		std::vector<Eigen::Matrix3d> m_turns;
	};

	bool insideFirst(const double* r, const Eigen::Vector3d& p) { return ReferencePhantom(r, 1).inside(0, p); }

	double referenceSum(const double* records, int count, const Eigen::Vector3d& p) { return ReferencePhantom(records, count).sum(p); }

	template <class T>
	std::unique_ptr<TypedImage<T>> phantomImage(int dim, double smooth, int count, const double* records, int zDim = 0)
	{
		SheppLogan algorithm;
		algorithm.setParameters(0, 0, dim, 51.2, smooth, zDim);
		return algorithm.template createPhantom<T>(count, records);
	}

	TEST(SheppLogan, DefaultsAndConfigurationRoundTrip)
	{
		SheppLogan algorithm;
		Properties p;
		algorithm.configuration(&p);
		int mode = -1, dim = -1, zDim = -1;
		unsigned type = 0;
		double extent = 0, smooth = 0;
		ASSERT_TRUE(p.param("mode", mode) && p.param("type", type) && p.param("dim", dim) && p.param("zDim", zDim) && p.param("extent", extent) &&
			p.param("smooth", smooth));
		EXPECT_EQ(mode, 0);
		EXPECT_EQ(type, 5123u);
		EXPECT_EQ(dim, 256);
		EXPECT_EQ(zDim, 0);
		EXPECT_DOUBLE_EQ(extent / dim, 0.2);
		EXPECT_EQ(smooth, 1.0);
		// The help says that no output type holds HU and what makes HU of it.
		const std::string help = p.paramAttribute("type", "tooltip").value_or("");
		EXPECT_NE(help.find("float (0 to 1)"), std::string::npos) << help;
		EXPECT_NE(help.find("HUCalibration"), std::string::npos) << help;

		Properties partial;
		partial.setParam("dim", 16);
		partial.setParam("zDim", 3);
		algorithm.configure(&partial);
		algorithm.configure(nullptr);
		EXPECT_EQ(algorithm.dim(), 16);
		EXPECT_EQ(algorithm.zDim(), 3);
		EXPECT_EQ(algorithm.type(), 5123u);
		EXPECT_EQ(algorithm.extent(), 51.2);
	}

	TEST(SheppLogan, DefaultTypeMakesOneCtVolumeOfUnsigned16BitVoxels)
	{
		SheppLogan algorithm;
		Properties p;
		p.setParam("dim", 16);
		algorithm.configure(&p);
		algorithm.compute();
		OwningDataList out = algorithm.takeOutput();
		ASSERT_EQ(out.size(), 1);
		auto* set = dynamic_cast<SharedImageSet*>(out.get(0));
		ASSERT_TRUE(set && set->size() == 1);
		EXPECT_EQ(set->modality(), Data::Modality::CT);
		const ImageDescriptor& d = set->mem(0)->descriptor();
		EXPECT_EQ(d.pixelType, PixelType::UShort);
		EXPECT_EQ(d.dimensions(), Eigen::Vector3i(16, 16, 16));
		EXPECT_TRUE(d.spacing.isApprox(Eigen::Vector3d::Constant(3.2)));
		EXPECT_TRUE(algorithm.takeOutput().empty());
	}

	TEST(SheppLogan, HardEdgedFloatVolumeHoldsTheTableSumsAtEveryEllipsoidCentre)
	{
		const int dim = 64;
		auto image = phantomImage<float>(dim, 0.0, 10, SheppLogan::m_ellipses);
		ASSERT_TRUE(image);
		for (int e = 0; e < 10; ++e)
		{
			const double* r = SheppLogan::m_ellipses + 10 * e;
			const int k = nearest(r[4], dim), j = nearest(r[5], dim), i = nearest(r[6], dim);
			const Eigen::Vector3d p(coord(k, dim), coord(j, dim), coord(i, dim));
			EXPECT_EQ(image->at(k, j, i), float(referenceSum(SheppLogan::m_ellipses, 10, p))) << "ellipsoid " << e + 1;
		}
		// The well-known levels: skull 1.0, brain 0.2 (1.0 - 0.8), small features 0.3.
		EXPECT_EQ(image->at(nearest(0.0, dim), nearest(0.88, dim), 32), 1.0f);
		EXPECT_FLOAT_EQ(image->at(nearest(0.0, dim), nearest(0.1, dim), nearest(0.25, dim)), 0.3f);
		EXPECT_FLOAT_EQ(image->at(32, 32, 32), 0.2f);
		EXPECT_EQ(image->at(0, 0, 0), 0.0f);
	}

	TEST(SheppLogan, IntegerVoxelsTruncateTheScaledSum)
	{
		const int dim = 32;
		auto bytes = phantomImage<std::uint8_t>(dim, 0.0, 10, SheppLogan::m_ellipses);
		auto shorts = phantomImage<std::uint16_t>(dim, 0.0, 10, SheppLogan::m_ellipses);
		ASSERT_TRUE(bytes && shorts);
		// 1.0 + (-0.8) lies just below 0.2, so 255 times it truncates to 50.
		EXPECT_EQ(bytes->at(16, 16, 16), 50);
		EXPECT_EQ(shorts->at(16, 16, 16), 50);
		EXPECT_EQ(bytes->at(nearest(0.0, dim), nearest(0.89, dim), 16), 255);
		// Inside ellipsoid 3 as well the sum is a tiny negative number and truncates to 0.
		EXPECT_EQ(bytes->at(nearest(0.22, dim), 16, 16), 0);
	}

	TEST(SheppLogan, SoftEdgesAreMonotoneAcrossEveryBoundary)
	{
		// A raised and a lowered rotated ellipsoid; along every axis from the centre the ramp must
		// leave A towards 0 without turning back, reach 0 within the widened surface and keep at
		// least one intermediate voxel.
		const double records[20] = {1.0, 0.5, 0.3, 0.4, 0.0, 0.0, 0.0, 30, 20, 10, -0.5, 0.2, 0.25, 0.15, 0.0, 0.0, 0.0, -15, 40, 0};
		const int dim = 48;
		for (int which = 0; which < 2; ++which)
		{
			const double* r = records + 10 * which;
			auto image = phantomImage<float>(dim, 2.0, 1, r);
			ASSERT_TRUE(image);
			const Eigen::Vector3i c(dim / 2, dim / 2, dim / 2);
			for (int axis = 0; axis < 3; ++axis)
				for (int dir : {-1, 1})
				{
					double previous = r[0];
					bool ramp = false;
					for (int t = 0; t < dim / 2; ++t)
					{
						Eigen::Vector3i v = c;
						v[axis] += dir * t;
						const double value = image->at(v.x(), v.y(), v.z());
						EXPECT_LE(std::abs(value), std::abs(previous) + 1e-7) << "axis " << axis << " step " << t;
						EXPECT_GE(value * r[0], 0.0);
						ramp |= std::abs(value) > 0 && std::abs(value) < std::abs(r[0]) - 1e-6;
						previous = value;
					}
					EXPECT_TRUE(ramp) << "axis " << axis;
					EXPECT_EQ(previous, 0.0);
				}
			// Hard edges: only the two levels.
			auto hard = phantomImage<float>(dim, 0.0, 1, r);
			for (std::int64_t n = 0; n < hard->elementCount(); ++n)
				ASSERT_TRUE((*hard)[n] == 0.0f || (*hard)[n] == float(r[0]));
		}
	}

	TEST(SheppLogan, ShortStacksStartAtThePhantomBottomAndOneSliceIsTheCentralPlane)
	{
		const int dim = 24;
		auto full = phantomImage<float>(dim, 1.0, 10, SheppLogan::m_ellipses);
		auto bottom = phantomImage<float>(dim, 1.0, 10, SheppLogan::m_ellipses, 4);
		auto plane = phantomImage<float>(dim, 0.0, 10, SheppLogan::m_ellipses, 1);
		ASSERT_TRUE(full && bottom && plane);
		ASSERT_EQ(bottom->slices(), 4);
		for (std::int64_t n = 0; n < bottom->elementCount(); ++n)
			ASSERT_EQ((*bottom)[n], (*full)[n]);
		const ReferencePhantom table(SheppLogan::m_ellipses, 10);
		for (int j = 0; j < dim; ++j)
			for (int k = 0; k < dim; ++k)
				ASSERT_EQ(plane->at(k, j), float(table.sum({coord(k, dim), coord(j, dim), 0.0})));
	}

	TEST(SheppLogan, BeadShellHasTwoWallsAndTwoHundredFiftyTwoBeadsInTheWall)
	{
		SheppLogan algorithm;
		std::vector<double> records;
		ASSERT_EQ(algorithm.createGeometry(records), 254);
		ASSERT_EQ(records.size(), 2540u);
		for (int b = 2; b < 254; ++b)
		{
			const double* r = records.data() + 10 * b;
			const Eigen::Vector3d centre(r[4], r[5], r[6]);
			EXPECT_TRUE(insideFirst(records.data(), centre) && !insideFirst(records.data() + 10, centre)) << "bead " << b;
			EXPECT_EQ(r[0], 0.5);
			EXPECT_EQ(r[1], 0.04);
		}
		// Bead 0 of the first ring on +y, the next one towards +x; nine rings from z -0.625 to 0.625.
		EXPECT_EQ(records[10 * 2 + 4], 0.0);
		EXPECT_GT(records[10 * 2 + 5], 0.0);
		EXPECT_GT(records[10 * 3 + 4], 0.0);
		EXPECT_DOUBLE_EQ(records[10 * 2 + 6], -0.625);
		EXPECT_DOUBLE_EQ(records[10 * (2 + 8 * 28) + 6], 0.625);

		const int dim = 64;
		algorithm.setParameters(1, 5121, dim, 51.2, 0.0, 0);
		algorithm.compute();
		auto set = algorithm.takeOutput().extractFirst<SharedImageSet>();
		ASSERT_TRUE(set);
		const auto* image = TypedImage<std::uint8_t>::cast(set->mem(0));
		ASSERT_TRUE(image);
		const ReferencePhantom shell(records.data(), 254);
		for (int i : {8, 31, 50})
			for (int j = 0; j < dim; ++j)
				for (int k = 0; k < dim; ++k)
				{
					const double expected = std::trunc(255.0 * shell.sum({coord(k, dim), coord(j, dim), coord(i, dim)}));
					ASSERT_EQ(image->at(k, j, i), expected) << k << " " << j << " " << i;
				}
		EXPECT_EQ(image->at(32, 32, 32), 25);
		EXPECT_EQ(image->at(0, 0, 32), 0);
		for (int b = 2; b < 254; ++b)
		{
			const double* r = records.data() + 10 * b;
			EXPECT_EQ(image->at(nearest(r[4], dim), nearest(r[5], dim), nearest(r[6], dim)), 255) << "bead " << b;
		}
	}

	// Settings that cannot give a volume fail the run with a reason; the earlier volume stays
	// but the status says that none was made this time.
	TEST(SheppLogan, UnusableSettingsFailWithAReasonKeepingTheEarlierVolume)
	{
		struct Case
		{
			unsigned type;
			int dim, zDim;
			double extent;
			const char* reason;
			int mode = 0;
		};
		const Case cases[] = {{5124, 8, 0, 51.2, "Unsupported pixel type 5124"}, {5126, 0, 0, 51.2, "dim = 0"}, {5126, -4, 0, 51.2, "dim = -4"},
			{5126, 100000, 0, 51.2, "dim = 100000"}, {5126, 8, -3, 51.2, "zDim = -3"}, {5126, 16384, 0, 51.2, "more than the memory"}, {5126, 8, 0, 0.0, "extent"}, {5126, 8, 0, std::nan(""), "extent"},
			{5126, 8, 0, 51.2, "mode = 99", 99}, {5126, 8, 0, 51.2, "mode = -1", -1}};
		for (const auto& c : cases)
		{
			SheppLogan algorithm;
			algorithm.setParameters(0, 5126, 8, 51.2, 1.0, 0);
			algorithm.compute();
			ASSERT_EQ(algorithm.status(), Algorithm::Success);
			algorithm.setParameters(c.mode, c.type, c.dim, c.extent, 1.0, c.zDim);
			Log::Capture capture(Log::Warning);
			algorithm.compute();
			EXPECT_EQ(algorithm.status(), Algorithm::Unusable) << c.reason;
			ASSERT_EQ(capture.entries().size(), 1u) << c.reason;
			EXPECT_EQ(capture.entries()[0].category, "CT.SheppLogan");
			EXPECT_EQ(capture.entries()[0].level, Log::Error);
			EXPECT_NE(capture.entries()[0].message.find(c.reason), std::string::npos) << capture.entries()[0].message;
			OwningDataList out = algorithm.takeOutput();
			ASSERT_EQ(out.size(), 1);
			EXPECT_EQ(static_cast<SharedImageSet*>(out.get(0))->mem(0)->width(), 8);
		}
	}

	// The host refuses settings outside their hard limits before compute, naming them.
	TEST(SheppLogan, SettingsOutsideTheirLimitsAreNamed)
	{
		struct Case
		{
			const char* key;
			const char* text;
			const char* problem;
		};
		const Case cases[] = {{"mode", "99", "mode = 99: must be within [0, 1]"}, {"mode", "-1", "mode = -1: must be within [0, 1]"},
			{"dim", "0", "dim = 0: must be within [1, 16384]"}, {"zDim", "-3", "zDim = -3: must be within [0, 16384]"},
			{"extent", "nan", "extent = nan: is not a number"}, {"extent", "0", "extent = 0: must be greater than 0"},
			{"smooth", "inf", "smooth = inf: must be finite"}, {"mode", "1", ""}, {"zDim", "0", ""}};
		for (const auto& c : cases)
		{
			SheppLogan algorithm;
			Properties given;
			given.setParamText(c.key, c.text);
			algorithm.configure(&given);
			EXPECT_EQ(algorithm.settingsProblem().value_or(""), c.problem) << c.key << " " << c.text;
		}
	}

	TEST(SheppLogan, OnlyAnEmptyDataListCreatesIt)
	{
		Algorithm* created = nullptr;
		ASSERT_TRUE(SheppLogan::createCompatible(DataList(), &created));
		std::unique_ptr<Algorithm> owned(created);
		EXPECT_TRUE(dynamic_cast<SheppLogan*>(owned.get()));
		SharedImageSet set;
		Algorithm* refused = nullptr;
		EXPECT_FALSE(SheppLogan::createCompatible(DataList{&set}, &refused));
		EXPECT_EQ(refused, nullptr);
	}
}
