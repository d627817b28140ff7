// Meshes as host data and the volumes made from them: bounds and the manifold test, STL import
// (binary, ASCII, damaged files), distances against the exact distance to a box, and inside labels.
#include "host/core/LogCapture.h"
#include "host/lib/DistanceVolumeAlgorithm.h"
#include "host/lib/Mesh.h"
#include "tests/support/Meshes.h"
#include "host/lib/MeshToLabelMapAlgorithm.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/StlFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace
{
	using namespace Kestrion;
	using TestSupport::box;
	namespace fs = std::filesystem;

	/// Exact distance from p to the surface of the box [lo, hi].
	double boxDistance(const Eigen::Vector3d& p, const Eigen::Vector3d& lo, const Eigen::Vector3d& hi)
	{
		// Per axis, how far p lies beyond the nearer face, or 0 between the two faces. For the box
		// from (-6, -4, -3) to (6, 4, 3), the point (9, 8, 0) gives (3, 4, 0) and so the distance
		// 5.
		const Eigen::Vector3d outside = (lo - p).cwiseMax(p - hi).cwiseMax(0.0);
		if (outside.maxCoeff() > 0.0)
			return outside.norm();
		// Inside, the nearest of the six faces decides: (5, 0, 0) in the same box is 1 away from
		// the face x = 6. The result is positive here too, and 0 on the surface.
		return std::min((p - lo).minCoeff(), (hi - p).minCoeff());
	}

	TEST(MeshData, BoundsPlacementAndManifoldTest)
	{
		Mesh m = box(Eigen::Vector3d(-1, -2, -3), Eigen::Vector3d(4, 5, 6));
		EXPECT_EQ(m.kind(), Data::Kind::Mesh);
		EXPECT_EQ(m.bounds().min(), Eigen::Vector3d(-1, -2, -3));
		EXPECT_EQ(m.bounds().max(), Eigen::Vector3d(4, 5, 6));
		EXPECT_TRUE(m.matrix().isIdentity());
		EXPECT_TRUE(m.isManifold());
		EXPECT_TRUE(Mesh::icosphere(Eigen::Vector3d::Zero(), 1.0, 2).isManifold());

		Mesh flipped;
		// Vertices are copied in their order, so the triangle indices of m stay valid in the new
		// mesh.
		for (const auto& v : m.vertices())
			flipped.addVertex(v);
		for (int t = 0; t < m.numTriangles(); ++t)
		{
			const auto& tri = m.triangles()[size_t(t)];
			// One face turned the wrong way round.
			if (t == 0)
				flipped.addTriangle(tri[0], tri[2], tri[1]);
			else
				flipped.addTriangle(tri[0], tri[1], tri[2]);
		}
		// Each edge still has two triangles, but the turned one runs along its three edges in the
		// same direction as its neighbours. The manifold test therefore covers orientation as well
		// as closedness.
		EXPECT_FALSE(flipped.isManifold());
		EXPECT_FALSE(Mesh().isManifold());

		DataList list{&m, &flipped};
		// A mesh that fails the manifold test is still listed as a surface.
		EXPECT_EQ(list.getSurfaces().size(), 2u);
	}

	class StlFileTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			// The process id keeps test programs running side by side apart; tests within one
			// process use the directory in turn, as TearDown removes it each time.
			m_dir = fs::temp_directory_path() / ("kestrion-stl-" + std::to_string(::getpid()));
			fs::create_directories(m_dir);
		}
		void TearDown() override { fs::remove_all(m_dir); }
		std::string write(const std::string& name, const std::string& bytes)
		{
			const auto path = m_dir / name;
			// The stream is a temporary, so the file is flushed and closed at the end of this
			// statement, before a caller can load it.
			std::ofstream(path, std::ios::binary) << bytes;
			return path.string();
		}
		// Builds a binary STL file: 80 header bytes, a 32-bit triangle count, then 50 bytes per
		// triangle. The count is passed separately from the mesh so that a test can write one that
		// disagrees with the records.
		static std::string binary(const Mesh& m, std::uint32_t declared)
		{
			std::string bytes(80, ' ');
			bytes.append(reinterpret_cast<const char*>(&declared), 4);
			for (int t = 0; t < m.numTriangles(); ++t)
			{
				// The first three floats are the normal, left at zero. Corner k starts at 3 + 3 *
				// k, so the y of the last corner is record[10].
				float record[12] = {};
				for (int k = 0; k < 3; ++k)
					for (int a = 0; a < 3; ++a)
						record[3 + 3 * k + a] = float(m.corner(t, k)[a]);
				bytes.append(reinterpret_cast<const char*>(record), sizeof(record));
				// The attribute field closes the record, 48 + 2 = 50 bytes; without it each later
				// triangle would be read from the wrong offset.
				bytes.append(2, '\0');
			}
			return bytes;
		}
		fs::path m_dir;
	};

	TEST_F(StlFileTest, BinaryAndAsciiGiveTheSameClosedMesh)
	{
		// Three different edge lengths, so that exchanged axes would show in the bounds.
		const Mesh cube = box(Eigen::Vector3d::Zero(), Eigen::Vector3d(1, 2, 3));
		std::string ascii = "solid cube\n";
		for (int t = 0; t < cube.numTriangles(); ++t)
		{
			// The normals are zero in both forms, so the loaded mesh can pass the manifold test
			// only if the order of the corners is kept.
			ascii += " facet normal 0 0 0\n  outer loop\n";
			for (int k = 0; k < 3; ++k)
				ascii += "   vertex " + std::to_string(cube.corner(t, k).x()) + " " + std::to_string(cube.corner(t, k).y()) + " " +
					std::to_string(cube.corner(t, k).z()) + "\n";
			ascii += "  endloop\n endfacet\n";
		}
		ascii += "endsolid cube\n";
		for (const std::string& file : {write("a.stl", ascii), write("b.STL", binary(cube, 12))})
		{
			std::string reason;
			auto m = StlFile::load(file, &reason);
			ASSERT_TRUE(m) << reason;
			EXPECT_EQ(m->numTriangles(), 12);
			// The file repeats corners for each triangle, 12 * 3 = 36 of them, which must come
			// down to the 8 of the box. Without merging no triangles would share an edge and the
			// manifold test would fail.
			EXPECT_EQ(m->numVertices(), 8) << "shared corners are merged";
			EXPECT_TRUE(m->isManifold());
			EXPECT_EQ(m->bounds().max(), Eigen::Vector3d(1, 2, 3));
			EXPECT_EQ(m->name(), fs::path(file).stem().string());
		}
		EXPECT_TRUE(StlFile::hasStlName("x/y.Stl"));
		EXPECT_FALSE(StlFile::hasStlName("x.nrrd"));
	}

	TEST_F(StlFileTest, DamagedFilesAreRefusedWithAReason)
	{
		const Mesh cube = box(Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones());
		std::string full = binary(cube, 12);
		// The full file has 84 + 12 * 50 = 684 bytes. A count of 13 asks for 734, and 0xFFFFFFFF
		// asks for more than 214 billion, a size that does not fit 32 bits. The text cases stop
		// within a vertex, hold a nan coordinate, or contain no facet at all.
		const std::string cases[] = {
			write("short.stl", "abc"),
			write("count.stl", binary(cube, 13)),
			write("huge.stl", binary(cube, 0xFFFFFFFFu)),
			write("cut.stl", full.substr(0, full.size() - 7)),
			write("text.stl", "solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0\n"),
			write("word.stl", "solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 nan\nvertex 0 1 0\nendloop\nendfacet\nendsolid\n"),
			write("empty.stl", "solid x\nendsolid x\n"),
			(m_dir / "missing.stl").string()};
		for (const auto& file : cases)
		{
			std::string reason;
			EXPECT_FALSE(StlFile::load(file, &reason)) << file;
			EXPECT_FALSE(reason.empty()) << file;
		}
		// A FIFO is refused at once, never waited on.
		ASSERT_EQ(::mkfifo((m_dir / "fifo.stl").c_str(), 0600), 0);
		std::string reason;
		// Opening a FIFO for reading normally blocks until a writer appears, so a loader that
		// opened it plainly would hang here instead of failing a check.
		EXPECT_FALSE(StlFile::load((m_dir / "fifo.stl").string(), &reason));
		EXPECT_EQ(reason, "it is not a regular file");
	}

	TEST(MeshVolumes, DistancesMatchTheExactBoxDistance)
	{
		const Eigen::Vector3d lo(-6, -4, -3), hi(6, 4, 3);
		const Mesh cube = box(lo, hi);
		ImageDescriptor d(PixelType::Float, 30, 24, 20);
		d.spacing = Eigen::Vector3d(1.0, 1.0, 1.0);
		SharedImage target(d);
		Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
		// The inside test below is strict, so a voxel centre lying on a face would be a matter of
		// rounding. The box faces are at whole numbers, and these fractions keep grid positions at
		// whole or half steps away from them.
		matrix.block<3, 1>(0, 3) = Eigen::Vector3d(0.3, -0.2, 0.1);
		target.setMatrixToWorld(matrix);
		DistanceVolumeAlgorithm distance(cube);
		// Fills the given frame on its own grid and placement, whereas compute() in the next test
		// lays out a volume itself.
		ASSERT_TRUE(distance.computeDistanceVolumeGPU(cube, nullptr, target, false, true, std::nullopt));
		const auto& v = *TypedImage<float>::cast(target.mem());
		const ImageDescriptorWorld grid = target.descriptorWorld();
		double worst = 0.0;
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
					worst = std::max(worst, std::abs(v[d.index(x, y, z)] - boxDistance(grid.pixelToWorld(Eigen::Vector3d(x, y, z)), lo, hi)));
		// One check of the largest error stands for all 14400 voxels. The reference is unsigned,
		// so voxels inside the box have to hold positive distances as well.
		EXPECT_LT(worst, 1e-4);

		MeshToLabelMapAlgorithm labels(cube, nullptr);
		ImageDescriptor ld = d;
		ld.pixelType = PixelType::UByte;
		SharedImageSet labelSet;
		labelSet.add(std::make_shared<SharedImage>(ld));
		// Needs the same placement as the distance target, because the loop below takes its world
		// positions from that frame's grid.
		labelSet.get(0)->setMatrixToWorld(matrix);
		ASSERT_TRUE(labels.computeGPU(labelSet, nullptr));
		const auto& l = *TypedImage<std::uint8_t>::cast(labelSet.get(0)->mem());
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					const Eigen::Vector3d p = grid.pixelToWorld(Eigen::Vector3d(x, y, z));
					const bool inside = (p.array() > lo.array()).all() && (p.array() < hi.array()).all();
					ASSERT_EQ(l[d.index(x, y, z)] != 0, inside) << p.transpose();
				}
	}

	TEST(MeshVolumes, OwnVolumesCoverTheMeshAndRefuseBadSettings)
	{
		const Mesh cube = box(Eigen::Vector3d(-2, -2, -2), Eigen::Vector3d(2, 2, 2));
		DistanceVolumeAlgorithm distance(cube);
		distance.p_spacing.setValue(0.5);
		distance.compute();
		ASSERT_EQ(distance.status(), Algorithm::Success);
		auto set = distance.takeOutput().extractFirst<SharedImageSet>();
		ASSERT_TRUE(set);
		// 13 samples 0.5 apart span 6 between the outer centres, against a box edge of 4, which
		// leaves a margin around the mesh.
		EXPECT_EQ(set->get(0)->descriptor().dimensions(), Eigen::Vector3i(13, 13, 13));

		// The set is passed as a plain pointer and stays owned by this test, so it has to live as
		// long as the algorithm uses it.
		MeshToLabelMapAlgorithm labels(cube, set.get());
		labels.compute();
		ASSERT_EQ(labels.status(), Algorithm::Success);
		auto labelSet = labels.takeOutput().extractFirst<SharedImageSet>();
		ASSERT_TRUE(labelSet);
		const auto& l = *TypedImage<std::uint8_t>::cast(labelSet->get(0)->mem());
		// Index 6 is the middle of 0 to 12 and lies in the box; index 0 is a corner of the margin
		// outside it.
		EXPECT_EQ(l[l.index(6, 6, 6)], 1);
		EXPECT_EQ(l[l.index(0, 0, 0)], 0);

		Log::Capture capture;
		distance.p_spacing.setValue(0.0);
		// Runs again on the object that has just succeeded, so the old Success must not remain as
		// its status.
		distance.compute();
		EXPECT_EQ(distance.status(), Algorithm::Unusable);
		// Distances need a float target; a UByte one is refused through the return value.
		SharedImage wrong(ImageDescriptor(PixelType::UByte, 4, 4, 4));
		EXPECT_FALSE(distance.computeDistanceVolumeGPU(cube, nullptr, wrong, false, true, std::nullopt));
	}
}
