// The host program end to end: a phantom written by one run, a circular scan of it simulated by a
// second, and the forward projection of the phantom on that scan's geometry by a third, whose
// central pixels must be the phantom's line integrals along the central rays, integrated here
// from the ellipsoid table (with the phantom's soft edges).
#include "data/ConeBeamMetadata.h"
#include "host/lib/KestrionFile.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "simulation/SheppLogan.h"
#include "tests/data/ConeBeamMetadataTestSets.h"
#include "tests/host/app/ProgramRun.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include <filesystem>
#include <numbers>
#include <unistd.h>
#include <vector>

namespace
{
	using namespace Kestrion;
	using namespace Kestrion::CT;
	namespace fs = std::filesystem;

	/// One row of the ellipsoid table ready for sampling: its value, the rows of the transpose of
	/// its frame (turned by phi about z, theta about x and psi about z), its centre and semi-axes.
	struct TableEllipsoid
	{
		double value;
		double toLocal[3][3];
		double centre[3];
		double axes[3];
	};

	/// The table's ten ellipsoids, their frames built once: the integrals below sample the table
	/// some hundred thousand times per ray.
	const std::vector<TableEllipsoid>& tableEllipsoids()
	{
		static const std::vector<TableEllipsoid> table = [] {
			constexpr double degree = std::numbers::pi / 180;
			std::vector<TableEllipsoid> list;
			for (int e = 0; e < 10; ++e)
			{
				const double* r = SheppLogan::m_ellipses + SheppLogan::recordSize * e;
				const Eigen::Matrix3d frame = (Eigen::AngleAxisd(r[7] * degree, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(r[8] * degree, Eigen::Vector3d::UnitX()) *
					Eigen::AngleAxisd(r[9] * degree, Eigen::Vector3d::UnitZ()))
				                                   .toRotationMatrix();
				TableEllipsoid t{r[0], {}, {r[4], r[5], r[6]}, {r[1], r[2], r[3]}};
				for (int i = 0; i < 3; ++i)
					for (int j = 0; j < 3; ++j)
						t.toLocal[i][j] = frame(j, i);
				list.push_back(t);
			}
			return list;
		}();
		return table;
	}

	/// The phantom's value at p (normalised units, -1..1 across the volume) from the ellipsoid table:
	/// the sum of the values of the ellipsoids holding p, each falling off to 0 across a soft edge
	/// `margin` wide outside its surface. The point is turned into the ellipsoid's axes first and the
	/// centre subtracted afterwards.
	double tableValue(const double p[3], double margin)
	{
		double sum = 0;
		for (const TableEllipsoid& e : tableEllipsoids())
		{
			double w = 0, v = 0;
			for (int i = 0; i < 3; ++i)
			{
				const double local = e.toLocal[i][0] * p[0] + e.toLocal[i][1] * p[1] + e.toLocal[i][2] * p[2] - e.centre[i];
				w += (local / e.axes[i]) * (local / e.axes[i]);
				v += (local / (e.axes[i] + margin)) * (local / (e.axes[i] + margin));
			}
			if (w <= 1.0)
				sum += e.value;
			else if (v <= 1.0)
				sum += e.value * (1.0 - v) / (w - v);
		}
		return sum;
	}

	/// The line integral (value times mm) of the table from a to b (mm about the phantom centre) for
	/// a phantom of half width `half` mm, by the midpoint rule in steps of 5 micrometres.
	double tableIntegral(const Eigen::Vector3d& a, const Eigen::Vector3d& b, double half, double margin)
	{
		const double length = (b - a).norm(), step = 0.005;
		const int n = int(std::ceil(length / step));
		double sum = 0;
		for (int i = 0; i < n; ++i)
		{
			const double t = (i + 0.5) / n, p[3] = {(a.x() + t * (b.x() - a.x())) / half, (a.y() + t * (b.y() - a.y())) / half, (a.z() + t * (b.z() - a.z())) / half};
			sum += tableValue(p, margin);
		}
		return sum * length / n;
	}

	/// The line integral of the volume's trilinear interpolant (voxel centres at (index + 0.5 -
	/// dim / 2) * spacing, constant beyond the outer centres) from a to b, by the midpoint rule.
	double voxelIntegral(const MemImage& v, const Eigen::Vector3d& a, const Eigen::Vector3d& b)
	{
		const ImageDescriptor& d = v.descriptor();
		const double length = (b - a).norm(), step = 0.02;
		const int n = int(std::ceil(length / step));
		double sum = 0;
		for (int s = 0; s < n; ++s)
		{
			const Eigen::Vector3d p = a + (s + 0.5) / n * (b - a);
			Eigen::Vector3d t = (p.array() / d.spacing.array() + d.dimensions().cast<double>().array() / 2 - 0.5).matrix();
			if ((t.array() < -0.5).any() || (t.array() > d.dimensions().cast<double>().array() - 0.5).any())
				continue;
			t = t.cwiseMax(0.0).cwiseMin((d.dimensions().cast<double>().array() - 1).matrix());
			const Eigen::Vector3i i0 = t.array().floor().cast<int>().min(d.dimensions().array() - 2);
			const Eigen::Vector3d f = t - i0.cast<double>();
			for (int c = 0; c < 8; ++c)
			{
				double w = 1;
				Eigen::Vector3i i = i0;
				for (int k = 0; k < 3; ++k)
				{
					const int up = (c >> k) & 1;
					i[k] += up;
					w *= up ? f[k] : 1 - f[k];
				}
				sum += w * v.valueAt(v.index(i.x(), i.y(), i.z()));
			}
		}
		return sum * length / n;
	}

	class ConeBeamForwardProgram : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			TestSets::ensureRegistered();
			m_dir = fs::temp_directory_path() / ("kestrion-forward-" + std::to_string(::getpid()));
			fs::create_directories(m_dir);
		}
		void TearDown() override { fs::remove_all(m_dir); }

		/// `kestrion ARGS`, failing the test on a non-zero exit. The program runs without the leak
		/// checker: its tracer crashes at the exit of processes that ran the GL driver's threads here,
		/// failing runs that succeeded (this test program keeps it).
		void run(const std::string& args)
		{
			const auto r = Kestrion::Test::runKestrion(m_dir, args, "ASAN_OPTIONS=detect_odr_violation=0:detect_leaks=0");
			ASSERT_EQ(r.status, 0) << args << "\n" << r.err;
		}
		std::string path(const char* name) const { return "'" + (m_dir / name).string() + "'"; }

		fs::path m_dir;
	};

	TEST_F(ConeBeamForwardProgram, CentralPixelsOfTheProjectedPhantomAreItsLineIntegralsFromTheTable)
	{
		ASSERT_NO_FATAL_FAILURE(run("run SheppLogan --set dim=128 --set type=5126 --output " + path("phantom")));
		// Four frames of a full circular scan (1200 mm source-detector, 700 mm source-centre distance)
		// on a 65-pixel detector, whose middle pixel lies on the central ray.
		ASSERT_NO_FATAL_FAILURE(run("run ConeBeamSimulation --input " + path("phantom") +
			" --set geometryPreset=1 --set frames=4 --set width=65 --set height=65 --set projType=1 --output " + path("scan")));
		ASSERT_NO_FATAL_FAILURE(run("run ConeBeamForward --input " + path("phantom") + " --input " + path("scan") + " --output " + path("projected")));

		auto phantomData = KestrionFile::load((m_dir / "phantom").string());
		ASSERT_EQ(phantomData.size(), 1u);
		const auto* phantom = dynamic_cast<SharedImageSet*>(phantomData[0].get());
		ASSERT_TRUE(phantom && phantom->mem(0));
		const ImageDescriptor& volume = phantom->mem(0)->descriptor();
		ASSERT_EQ(volume.pixelType, PixelType::Float);
		ASSERT_EQ(volume.dimensions(), Eigen::Vector3i::Constant(128));
		const double half = volume.extent().x() / 2;
		ASSERT_DOUBLE_EQ(half, 25.6);

		auto projectedData = KestrionFile::load((m_dir / "projected").string());
		ASSERT_EQ(projectedData.size(), 1u);
		const auto* projected = dynamic_cast<SharedImageSet*>(projectedData[0].get());
		ASSERT_TRUE(projected);
		ASSERT_EQ(projected->size(), 4);
		const ConeBeamMetadata* metadata = ConeBeamMetadata::get(*projected);
		ASSERT_TRUE(metadata);
		for (int n = 0; n < projected->size(); ++n)
		{
			const Eigen::Matrix4d inverse = metadata->geometry().matrixWorldToNormalizedImage(n, projected->size()).inverse();
			auto unproject = [&](double z) { return Eigen::Vector3d((inverse * Eigen::Vector4d(0, 0, z, 1)).hnormalized()); };
			// The default soft edge of one voxel.
			const double expected = tableIntegral(unproject(-1), unproject(1), half, 2.0 / 128);
			const MemImage* frame = projected->mem(n);
			ASSERT_TRUE(frame);
			ASSERT_EQ(frame->descriptor().dimensions(), Eigen::Vector3i(65, 65, 1));
			const double central = frame->valueAt(frame->index(32, 32, 0, 0));
			EXPECT_GT(expected, 5.0) << "the central ray crosses the head";
			EXPECT_NEAR(central, expected, 0.01 * expected) << "frame " << n;
			// What is left is the phantom's sampling on its grid: the projector itself follows the
			// voxels more closely.
			const double sampled = voxelIntegral(*phantom->mem(0), unproject(-1), unproject(1));
			EXPECT_NEAR(central, sampled, 0.005 * sampled) << "frame " << n;
		}
	}
}
