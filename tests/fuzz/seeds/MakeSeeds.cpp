// Writes the seed corpus of every fuzz target with the project's own writers, and the data-file
// inputs that once found faults (written files with one number made to lie):
//   kestrion_fuzz_seeds <tests/fuzz>      -> corpus/<target>/, regressions/<target>/
// Each input is laid out as its target takes it (choice bytes first; see the targets).
#include "data/ConeBeamDataLoader.h"
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamRegistrations.h"
#include "frame/sdk/Tensor.h"
#include "data/ConeBeamUtils.h"
#include "geometry/ParametricGeometryGenerator.h"
#include "host/core/Cryptography.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/imageio/NrrdFile.h"
#include "host/lib/KestrionFile.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "tests/data/ConeBeamMetadataTestSets.h"
#include "tests/fuzz/FuzzTarget.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	std::filesystem::path g_root;

	void store(const char* kind, const std::string& target, const std::string& name, const std::string& bytes)
	{
		const auto folder = g_root / kind / target;
		std::filesystem::create_directories(folder);
		std::ofstream(folder / name, std::ios::binary) << bytes;
	}

	void seed(const std::string& target, const std::string& name, const std::string& bytes) { store("corpus", target, name, bytes); }

	void regression(const std::string& target, const std::string& name, const std::string& bytes) { store("regressions", target, name, bytes); }

	/// The data file of one cone-beam set with its metadata text edited.
	std::string withMetadata(const std::string& file, size_t partStart, const std::function<std::string(std::string)>& edit)
	{
		std::int32_t c = 0, r = 0;
		std::memcpy(&c, file.data() + partStart, 4);
		std::memcpy(&r, file.data() + partStart + 4, 4);
		std::string text(size_t(r), '\0');
		uLongf length = uLongf(r);
		uncompress(reinterpret_cast<Bytef*>(text.data()), &length, reinterpret_cast<const Bytef*>(file.data() + partStart + 8), uLong(c));
		text = edit(text);
		uLongf packedLength = compressBound(uLong(text.size()));
		std::string packed(packedLength, '\0');
		compress(reinterpret_cast<Bytef*>(packed.data()), &packedLength, reinterpret_cast<const Bytef*>(text.data()), uLong(text.size()));
		packed.resize(packedLength);
		const std::int32_t lengths[2] = {std::int32_t(packed.size()), std::int32_t(text.size())};
		std::string out = file.substr(0, partStart) + std::string(reinterpret_cast<const char*>(lengths), 8) + packed + file.substr(partStart + 8 + size_t(c));
		// The single block's length follows the file header (20 bytes) and the block's type and version.
		const std::uint64_t blockLength = out.size() - 36;
		std::memcpy(out.data() + 28, &blockLength, 8);
		return out;
	}

	std::string replaced(std::string text, const std::string& pattern, const std::string& by)
	{
		return std::regex_replace(text, std::regex(pattern), by, std::regex_constants::format_first_only);
	}

	std::string fileText(const std::filesystem::path& path)
	{
		std::ifstream in(path, std::ios::binary);
		return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
	}

	std::unique_ptr<SharedImageSet> projectionSet(int frames)
	{
		auto set = Utils::makeConeBeamData();
		for (int i = 0; i < frames; ++i)
		{
			auto image = MemImage::create(ImageDescriptor(PixelType::Float, 4, 3));
			for (int k = 0; k < 12; ++k)
				image->setValueAt(k, 0.5 * k + i);
			set->add(std::make_shared<SharedImage>(std::move(image)));
		}
		return set;
	}

	std::unique_ptr<SharedImageSet> legacySet()
	{
		auto set = projectionSet(3);
		ConeBeamGeometry& g = ConeBeamMetadata::get(*set)->geometry();
		g = TestSets::circularGeometry();
		g.projectionMatrices.push_back(Eigen::Matrix4d::Identity() * 2.0);
		g.frameIsoMatrices.push_back(Eigen::Matrix4d::Identity());
		g.framePars.resize(3);
		const double pose[6] = {0.1, 0.2, 0.3, 1, 2, 3};
		g.framePars.setDetPars(1, pose, 6);
		g.framePars.setMotionTag(2, true);
		g.framePars.addIsoMatrix(1, Eigen::Matrix4d::Identity() * 0.5, false);
		return set;
	}

	std::unique_ptr<SharedImageSet> perFrameSet()
	{
		auto set = projectionSet(3);
		ConeBeamMetadata& m = *ConeBeamMetadata::get(*set);
		m.enableModernGeometry();
		auto g = std::make_unique<ParametricGeometryGenerator>();
		g->p_sourceDetDistance.setValue(1000.0);
		g->p_sourcePatDistance.setValue(600.0);
		g->p_angleRange.setValue(200.0);
		m.addGenerator(std::move(g), true, true);
		return set;
	}

	std::string dataFile(const std::vector<const Data*>& data)
	{
		std::ostringstream out;
		KestrionFile::write(out, data);
		return out.str();
	}

	std::string part(const SharedImageSet& set)
	{
		std::ostringstream out;
		ConeBeamDataLoader().save(&set, out, nullptr);
		return out.str();
	}

	void dataSeeds()
	{
		auto plain = std::make_unique<SharedImageSet>();
		plain->add(std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::UShort, 2, 2, 2, 2))));
		plain->add(std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::UShort, 2, 2, 2, 2))));
		plain->setTimestamp(1, 2.5);
		plain->setName("plain");
		auto legacy = legacySet();
		auto perFrame = perFrameSet();
		seed("dataFile", "plain", dataFile({plain.get()}));
		seed("dataFile", "legacy", dataFile({legacy.get()}));
		seed("dataFile", "perFrame", dataFile({perFrame.get()}));
		const std::string all = dataFile({plain.get(), legacy.get(), perFrame.get()});
		seed("dataFile", "all", all);
		// Cut short: the last block claims more bytes than the file holds, read from disk or a stream.
		seed("dataFile", "cut", all.substr(0, all.size() * 2 / 3));
		seed("coneBeamBlock", "legacy", std::string(1, '\3') + part(*legacy));

		// Frame sizes whose product overflows 64 bits.
		std::string overflow = dataFile({plain.get()});
		const std::int32_t dims[4] = {2, 2, 2, 2}, huge[4] = {1 << 21, 1 << 21, 1 << 21, 2};
		std::memcpy(overflow.data() + overflow.find(std::string(reinterpret_cast<const char*>(dims), 16)), huge, 16);
		regression("dataFile", "frameSizeOverflow", overflow);
		// Counts and lists the file does not back.
		const std::string file = dataFile({perFrame.get()});
		const size_t partStart = file.size() - part(*perFrame).size();
		regression("dataFile", "storedGeometryCount", withMetadata(file, partStart, [](std::string t) {
			return replaced(t, "(name=\"numStoredGeometries\" value=\")[0-9]+", "$012000000000");
		}));
		regression("dataFile", "generatorCount", withMetadata(file, partStart, [](std::string t) {
			return replaced(t, "(name=\"numGenerators\" value=\")[0-9]+", "$019");
		}));
		seed("coneBeamBlock", "perFrame", std::string(1, '\3') + part(*perFrame));

		Properties p("ConeBeamData");
		ConeBeamMetadata::get(*perFrame)->configuration(&p);
		seed("propertiesXml", "metadata", PropertiesIO::saveToString(p));
		Properties typed("typed");
		typed.setParam("text", std::string("a < b & \"c\""));
		typed.setParam("number", std::numeric_limits<double>::quiet_NaN());
		typed.setParam("vector", Eigen::Vector3d(1.0 / 3.0, -0.0, 1e-300));
		typed.setParam("matrix", Eigen::Matrix4d(Eigen::Matrix4d::Identity()));
		typed.addSubProperties("child")->setParam("flag", true);
		seed("propertiesXml", "typed", PropertiesIO::saveToString(typed));
	}

	void legacyFileSeeds()
	{
		const std::string folder = Fuzz::scratchFolder();
		ConeBeamGeometry g = TestSets::circularGeometry();
		g.frameIsoMatrices.assign(3, Eigen::Matrix4d::Identity());
		const char* names[] = {"openCv", "openGl", "iso"};
		for (int format = 0; format < 3; ++format)
		{
			const std::string file = std::string(names[format]) + ".txt";
			g.saveMatrices(folder, 3, 64, 48, file, ConeBeamGeometry::MatrixSerializationFormat(format));
			seed("matrixFiles", names[format], std::string{char(format), char(64), char(48)} + fileText(std::filesystem::path(folder) / file));
		}
		const auto legacy = legacySet();
		ConeBeamMetadata::get(*legacy)->geometry().framePars.save(folder);
		std::string joined{char(3), char(7)};
		const char* files[] = {"MotionDetected.txt", "MotionDetPars.txt", "IsoMatrices.txt"};
		for (int k = 0; k < 3; ++k)
			joined += (k ? std::string(Fuzz::Input::kSeparator) : std::string()) + fileText(std::filesystem::path(folder) / files[k]);
		seed("frameCorrectionFiles", "three", joined);
	}

	void byteSeeds()
	{
		Tensor<1> tensor(5);
		{
			Tensor<1>::Access access(tensor);
			for (int k = 0; k < 5; ++k)
				access.data()[k] = k / 3.0;
		}
		std::ostringstream out;
		tensor.serialize(out);
		seed("tensorBytes", "five", out.str());

		Cryptography::MonoCypher::Key key{};
		for (size_t k = 0; k < key.size(); ++k)
			key[k] = std::uint8_t(7 * k + 1);
		const std::string plain = "void main() { gl_FragColor = vec4(1.0); }";
		const auto block = Cryptography::MonoCypher::encrypt(ByteBufferView(plain.data(), plain.size()), key);
		const std::string bytes(reinterpret_cast<const char*>(block->data()), block->size());
		const std::string keyBytes(reinterpret_cast<const char*>(key.data()), key.size());
		seed("resourceRepository", "whole", keyBytes + char(0) + bytes);
		seed("resourceRepository", "pieces", keyBytes + char(2) + bytes.substr(0, 20) + std::string(Fuzz::Input::kSeparator) + bytes.substr(20, 17) +
				std::string(Fuzz::Input::kSeparator) + bytes.substr(37));
	}

	void dicomSeeds()
	{
		const std::string folder = Fuzz::scratchFolder();
		struct Object
		{
			const char* name;
			const char* uid;
			bool geometry;
		};
		for (const Object& o : {Object{"xa", UID_XRayAngiographicImageStorage, false}, Object{"rawData", UID_RawDataStorage, true}})
		{
			DcmFileFormat file;
			DcmDataset& data = *file.getDataset();
			data.putAndInsertString(DCM_SOPClassUID, o.uid);
			data.putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4");
			data.putAndInsertString(DCM_Modality, "XA");
			if (o.geometry)
			{
				const Uint8 bytes[4] = {1, 2, 3, 4};
				data.putAndInsertUint8Array(DcmTag(DcmTagKey(0x7037, 0x100A), EVR_OB), bytes, 4);
			}
			const std::string path = folder + "/" + o.name + ".dcm";
			file.saveFile(path.c_str(), EXS_LittleEndianExplicit);
			seed("dicomContainer", o.name, fileText(path));
		}
	}
}

namespace
{
	/// NRRD files of the host's own writer: a float volume placed in the world, a 16-bit stack
	/// with an intensity mapping, and a two-channel 8-bit image.
	void nrrdSeeds()
	{
		const std::string folder = (std::filesystem::temp_directory_path() / "kestrion-nrrd-seeds").string();
		std::filesystem::create_directories(folder);
		const auto save = [&](const std::string& name, const SharedImageSet& set) {
			const std::string path = folder + "/" + name + ".nrrd";
			NrrdFile::save(path, set);
			seed("nrrdFile", name, fileText(path));
		};
		{
			SharedImageSet set;
			auto image = std::make_unique<TypedImage<float>>(4, 3, 2);
			for (int k = 0; k < 24; ++k)
				(*image)[k] = 0.5f * float(k) - 3.0f;
			ImageDescriptor d = image->descriptor();
			d.spacing = Eigen::Vector3d(0.5, 1.0, 2.0);
			image->setDescriptorKeepingLayout(d);
			set.add(std::move(image));
			Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
			pose.topRightCorner<3, 1>() = Eigen::Vector3d(10, -5, 2);
			set.setMatrixToWorld(pose);
			set.setName("volume");
			save("floatVolume", set);
		}
		{
			SharedImageSet set;
			for (int f = 0; f < 3; ++f)
			{
				auto image = std::make_unique<TypedImage<std::uint16_t>>(5, 2);
				for (int k = 0; k < 10; ++k)
					(*image)[k] = std::uint16_t(1000 * f + k);
				ImageDescriptor d = image->descriptor();
				d.shift = 1024;
				d.scale = 0.5;
				image->setDescriptorKeepingLayout(d);
				set.add(std::move(image));
			}
			save("ushortStack", set);
		}
		{
			SharedImageSet set;
			set.add(std::make_unique<TypedImage<std::uint8_t>>(3, 3, 1, 2));
			save("twoChannels", set);
		}
		std::filesystem::remove_all(folder);
	}
}

int main(int argc, char** argv)
{
	if (argc != 2)
	{
		std::fprintf(stderr, "usage: kestrion_fuzz_seeds CORPUS_FOLDER\n");
		return 2;
	}
	g_root = argv[1];
	registerConeBeamDataModel();
	dataSeeds();
	legacyFileSeeds();
	byteSeeds();
	dicomSeeds();
	nrrdSeeds();
	return 0;
}
