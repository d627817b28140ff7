/*
 * Turns the bytes of an STL file into an indexed mesh. load() reads the whole file, chooses the
 * binary or the ASCII reader by content, and both readers feed their triangles to a Builder that
 * shares equal corners. A failure anywhere ends in a null mesh with the reason passed back, and
 * the mesh is named only once it is known to hold triangles.
 */
#include "host/lib/StlFile.h"

#include "host/core/AtomicFile.h"
#include "host/lib/Mesh.h"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <vector>

namespace Kestrion::StlFile
{
	namespace
	{
		constexpr std::uint64_t maxTriangles = 50'000'000;

		// Lets a reader report and give up in one return statement; callers may pass a null
		// `reason` when they don't want the text.
		std::unique_ptr<Mesh> fail(std::string* reason, const std::string& text)
		{
			if (reason)
				*reason = text;
			return nullptr;
		}

		struct Builder
		{
			Mesh mesh;
			// Maps a corner to its vertex number in the mesh. The ordering needs finite keys, as a
			// NaN would break it, so both readers check coordinates before they call triangle().
			// 0.0 and -0.0 compare equal and share a vertex.
			std::map<std::array<float, 3>, int> index;

			// try_emplace looks up and inserts in one step; the 0 is a placeholder that is
			// overwritten with the real number when the corner is new.
			int vertex(const std::array<float, 3>& v)
			{
				auto [it, added] = index.try_emplace(v, 0);
				if (added)
					it->second = mesh.addVertex(Eigen::Vector3d(v[0], v[1], v[2]));
				return it->second;
			}
			void triangle(const std::array<std::array<float, 3>, 3>& c)
			{
				const int a = vertex(c[0]), b = vertex(c[1]), d = vertex(c[2]);
				mesh.addTriangle(a, b, d);
			}
		};

		// A "solid" file counts as binary only when its size fits the count at byte 80 exactly: a
		// count of 12 needs 84 + 50 * 12 = 684 bytes. Files below 84 bytes cannot hold that count
		// and stay ASCII.
		bool looksAscii(const std::string& bytes)
		{
			// Binary files may begin with "solid" too; the word "facet" near the start and a size
			// that does not fit the binary layout tell them apart.
			if (bytes.compare(0, 5, "solid") != 0)
				return false;
			if (bytes.size() >= 84)
			{
				std::uint32_t count = 0;
				std::memcpy(&count, bytes.data() + 80, 4);
				if (84 + 50 * std::uint64_t(count) == bytes.size())
					return false;
			}
			return true;
		}

		std::unique_ptr<Mesh> readBinary(const std::string& bytes, std::string* reason)
		{
			if (bytes.size() < 84)
				return fail(reason, "the file is too short for a binary STL header");
			std::uint32_t count = 0;
			std::memcpy(&count, bytes.data() + 80, 4);
			if (count > maxTriangles)
				return fail(reason, "the file declares " + std::to_string(count) + " triangles, more than can be read");
			// Widened to 64 bits because 50 * count can exceed 32 bits. The exact match also
			// guarantees that the record reads below stay inside the buffer.
			if (84 + 50 * std::uint64_t(count) != bytes.size())
				return fail(reason, "the file declares " + std::to_string(count) + " triangles but holds " + std::to_string(bytes.size()) + " bytes");
			Builder builder;
			for (std::uint32_t t = 0; t < count; ++t)
			{
				const char* record = bytes.data() + 84 + 50 * size_t(t);
				std::array<std::array<float, 3>, 3> corners;
				// A record is 50 bytes: 12 of normal, skipped here, 36 for the nine corner
				// coordinates and 2 trailing bytes. It is copied with memcpy since records are not
				// aligned for floats.
				std::memcpy(corners.data(), record + 12, 36);
				for (const auto& c : corners)
					for (float v : c)
						if (!std::isfinite(v))
							return fail(reason, "triangle " + std::to_string(t) + " has a coordinate that is not a finite number");
				builder.triangle(corners);
			}
			return std::make_unique<Mesh>(std::move(builder.mesh));
		}

		// Works on words and reacts to just "vertex" and "endloop"; others, normals included, are
		// passed over. `corner` counts the vertices since the last "endloop", which must find
		// exactly 3.
		std::unique_ptr<Mesh> readAscii(const std::string& bytes, std::string* reason)
		{
			std::istringstream in(bytes);
			std::string word;
			Builder builder;
			std::array<std::array<float, 3>, 3> corners;
			int corner = 0;
			std::uint64_t triangles = 0;
			while (in >> word)
			{
				if (word != "vertex")
				{
					if (word == "endloop")
					{
						if (corner != 3)
							return fail(reason, "a facet has " + std::to_string(corner) + " corners instead of 3");
						if (++triangles > maxTriangles)
							return fail(reason, "the file holds more triangles than can be read");
						builder.triangle(corners);
						corner = 0;
					}
					continue;
				}
				if (corner >= 3)
					return fail(reason, "a facet has more than 3 corners");
				for (float& v : corners[size_t(corner)])
				{
					std::string number;
					if (!(in >> number))
						return fail(reason, "the file breaks off inside a vertex");
					try
					{
						size_t used = 0;
						v = std::stof(number, &used);
						// stof stops at the first character it can't use, so "1.5x" is caught by
						// comparing `used` with the length; "inf" and "nan" parse but are not
						// finite. The throw joins stof's own errors in the handler below.
						if (used != number.size() || !std::isfinite(v))
							throw std::invalid_argument(number);
					}
					catch (const std::exception&)
					{
						return fail(reason, "\"" + number + "\" is not a coordinate");
					}
				}
				++corner;
			}
			if (corner != 0)
				return fail(reason, "the file breaks off inside a facet");
			return std::make_unique<Mesh>(std::move(builder.mesh));
		}
	}

	bool hasStlName(const std::string& path)
	{
		std::string ext = std::filesystem::path(path).extension().string();
		// The cast matters: tolower is undefined for negative char values other than EOF.
		for (char& c : ext)
			c = char(std::tolower(static_cast<unsigned char>(c)));
		return ext == ".stl";
	}

	std::unique_ptr<Mesh> load(const std::string& path, std::string* reason)
	{
		std::string bytes, error;
		// Bounded by the largest mesh before a byte is read; a FIFO is refused without waiting.
		if (!readWholeFile(path, bytes, &error, {}, std::uint64_t(84) + std::uint64_t(50) * maxTriangles * 6))
			return fail(reason, error);
		auto mesh = looksAscii(bytes) ? readAscii(bytes, reason) : readBinary(bytes, reason);
		if (mesh)
		{
			// Both readers accept a file without triangles, such as an 84-byte binary with a count
			// of 0, so it is refused here.
			if (mesh->numTriangles() == 0)
				return fail(reason, "the file holds no triangles");
			mesh->setName(std::filesystem::path(path).stem().string());
		}
		return mesh;
	}
}
