CREATE TABLE folder (
    id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
    name varchar NOT NULL DEFAULT '',
    path varchar NOT NULL UNIQUE,
    parent_id INTEGER,
    created_at DATETIME not null DEFAULT CURRENT_TIMESTAMP,
    modified_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT folder_parent_id_fk FOREIGN KEY (parent_id) REFERENCES folder (id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS library_file (
    id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
    original_file_name NOT NULL DEFAULT '',
    base_name NOT NULL DEFAULT '',
    extension NOT NULL DEFAULT '',
    file_created_time varchar,
    file_modified_time varchar,
    image_path NOT NULL DEFAULT '',
    source_image_path NOT NULL DEFAULT '',
    folder_id INTEGER,
    created_at DATETIME not null DEFAULT CURRENT_TIMESTAMP,
    modified_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT folder_id_fk FOREIGN KEY (folder_id) REFERENCES folder (id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS image (
    id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
    library_file_id INTEGER,
    created_at DATETIME not null DEFAULT CURRENT_TIMESTAMP,
    modified_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    rating integer DEFAULT 0,
    flag varchar DEFAULT 'unpicked',
    color_label varchar not null DEFAULT 'none',
    aspect_ratio_cache NOT NULL DEFAULT -1,
    bit_depth NOT NULL DEFAULT 0,
    capture_time,
    color_channels NOT NULL DEFAULT 0,
    edit_lock INTEGER NOT NULL DEFAULT 0,
    file_format NOT NULL DEFAULT 'unset',
    file_height INTEGER DEFAULT 0,
    file_width INTEGER DEFAULT 0,
    orientation,
    original_capture_time,
    panning_distance_h,
    panning_distance_v,
    CONSTRAINT image_library_file_id_fk FOREIGN KEY (library_file_id) REFERENCES library_file (id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS exif (
    id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
    image_id INTEGER NOT NULL UNIQUE,
    created_at DATETIME not null DEFAULT CURRENT_TIMESTAMP,
    modified_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    camera_make varchar,
    camera_model varchar,
    exposure_time varchar,
    f_number varchar,
    exposure_program varchar,
    iso_speed varchar,
    exif_version varchar,
    datetime_original varchar,
    date_day varchar,
    date_month varchar,
    date_year varchar,
    offset_time_original varchar,
    shutter_speed varchar,
    aperture_value varchar,
    brightness_value varchar,
    metering_mode varchar,
    flash varchar,
    exposure_mode varchar,
    white_balance varchar,
    focal_length varchar,
    focal_length_in_35mm_film varchar,
    sharpness varchar,
    lens_specification varchar,
    lens_make varchar,
    lens_model varchar,
    body_serial_number varchar,
    saturation varchar,
    contrast varchar,
    gps_latitude varchar,
    gps_longitude varchar,
    gps_altitude varchar,
    gps_timestamp varchar,
    gps_status varchar,
    artist varchar,
    CONSTRAINT exif_image_id_fk FOREIGN KEY (image_id) REFERENCES image (id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS iptc (
    id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
    image_id INTEGER NOT NULL UNIQUE,
    title varchar,
    caption varchar,
    copyright varchar,
    copyright_status varchar,
    copyright_info_url varchar,
    rights_usage_terms varchar,
    address varchar,
    city varchar,
    province_state varchar,
    location_code varchar,
    creator varchar,
    byline_title varchar,
    country_iso_code varchar,
    country_name varchar,
    headline varchar,
    subject varchar,
    category varchar,
    writer varchar,
    supp_category varchar,
    date_created varchar,
    sub_location varchar,
    special_instructions varchar,
    credit varchar,
    source varchar,
    phone varchar,
    email varchar,
    website varchar,
    job_title varchar,
    CONSTRAINT iptc_image_id_fk FOREIGN KEY (image_id) REFERENCES image (id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS thumbnail (
    id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
    created_at DATETIME not null DEFAULT CURRENT_TIMESTAMP,
    image_id INTEGER,
    path varchar NOT NULL,
    height INTEGER not null,
    width INTEGER not null,
    imagedata blob not null
);
CREATE TABLE IF NOT EXISTS tag (
    image_id INTEGER NOT NULL,
    tag_name varchar NOT NULL,
    auto_generated INTEGER DEFAULT 0,
    UNIQUE (image_id, tag_name),
    CONSTRAINT tag_image_id_fk FOREIGN KEY (image_id) REFERENCES image (id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS metadata_preset (
    id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
    name varchar NOT NULL UNIQUE,
    fields TEXT DEFAULT '',
    created_at DATETIME not null DEFAULT CURRENT_TIMESTAMP,
    modified_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TRIGGER update_folder_modified_time UPDATE ON folder
BEGIN
    UPDATE folder SET modified_at = datetime('now') WHERE id = NEW.id;
END;
CREATE TRIGGER update_image_modified_time UPDATE ON image
BEGIN
    UPDATE image SET modified_at = datetime('now') WHERE id = NEW.id;
END;
CREATE TRIGGER update_library_file_modified_time UPDATE ON library_file
BEGIN
    UPDATE library_file SET modified_at = datetime('now') WHERE id = NEW.id;
END;
CREATE TRIGGER update_metadata_preset_modified_time UPDATE ON metadata_preset
BEGIN
    UPDATE metadata_preset SET modified_at = datetime('now') WHERE id = NEW.id;
END;
CREATE INDEX idx_folders_parent_id ON folder (parent_id);
CREATE INDEX idx_folders_path ON folder (path);
CREATE UNIQUE INDEX IF NOT EXISTS image_path ON library_file (image_path);
CREATE INDEX IF NOT EXISTS source_image_path ON library_file (source_image_path);
CREATE INDEX IF NOT EXISTS thumbnail_path ON thumbnail (path);
CREATE INDEX IF NOT EXISTS image_rating ON image (rating);
CREATE INDEX IF NOT EXISTS image_flag ON image (flag);
CREATE INDEX IF NOT EXISTS image_color_label ON image (color_label);
CREATE INDEX exif_image_id ON exif (image_id);
CREATE INDEX iptc_image_id ON iptc (image_id);
CREATE INDEX tag_image_id ON tag (image_id);
CREATE INDEX thumbnail_image_id ON thumbnail (image_id);
CREATE INDEX metadata_preset_name ON metadata_preset (name);
CREATE INDEX exif_camera_make ON exif (camera_make);
CREATE INDEX exif_camera_model ON exif (camera_model);
CREATE INDEX exif_exposure_time ON exif (exposure_time);
CREATE INDEX exif_f_number ON exif (f_number);
CREATE INDEX exif_exposure_program ON exif (exposure_program);
CREATE INDEX exif_iso_speed ON exif (iso_speed);
CREATE INDEX exif_exif_version ON exif (exif_version);
CREATE INDEX exif_datetime_original ON exif (datetime_original);
CREATE INDEX exif_date_day ON exif (date_day);
CREATE INDEX exif_date_month ON exif (date_month);
CREATE INDEX exif_date_year ON exif (date_year);
CREATE INDEX exif_offset_time_original ON exif (offset_time_original);
CREATE INDEX exif_shutter_speed ON exif (shutter_speed);
CREATE INDEX exif_aperture_value ON exif (aperture_value);
CREATE INDEX exif_brightness_value ON exif (brightness_value);
CREATE INDEX exif_metering_mode ON exif (metering_mode);
CREATE INDEX exif_flash ON exif (flash);
CREATE INDEX exif_exposure_mode ON exif (exposure_mode);
CREATE INDEX exif_white_balance ON exif (white_balance);
CREATE INDEX exif_focal_length ON exif (focal_length);
CREATE INDEX exif_focal_length_in_35mm_film ON exif (focal_length_in_35mm_film);
CREATE INDEX exif_sharpness ON exif (sharpness);
CREATE INDEX exif_lens_specification ON exif (lens_specification);
CREATE INDEX exif_lens_make ON exif (lens_make);
CREATE INDEX exif_lens_model ON exif (lens_model);
CREATE INDEX exif_body_serial_number ON exif (body_serial_number);
CREATE INDEX exif_saturation ON exif (saturation);
CREATE INDEX exif_contrast ON exif (contrast);
CREATE INDEX exif_gps_latitude ON exif (gps_latitude);
CREATE INDEX exif_gps_longitude ON exif (gps_longitude);
CREATE INDEX exif_gps_altitude ON exif (gps_altitude);
CREATE INDEX exif_gps_timestamp ON exif (gps_timestamp);
CREATE INDEX exif_gps_status ON exif (gps_status);
CREATE INDEX exif_artist ON exif (artist);
CREATE INDEX iptc_title ON iptc (title);
CREATE INDEX iptc_caption ON iptc (caption);
CREATE INDEX iptc_copyright ON iptc (copyright);
CREATE INDEX iptc_copyright_status ON iptc (copyright_status);
CREATE INDEX iptc_copyright_info_url ON iptc (copyright_info_url);
CREATE INDEX iptc_rights_usage_terms ON iptc (rights_usage_terms);
CREATE INDEX iptc_address ON iptc (address);
CREATE INDEX iptc_city ON iptc (city);
CREATE INDEX iptc_province_state ON iptc (province_state);
CREATE INDEX iptc_location_code ON iptc (location_code);
CREATE INDEX iptc_creator ON iptc (creator);
CREATE INDEX iptc_byline_title ON iptc (byline_title);
CREATE INDEX iptc_country_iso_code ON iptc (country_iso_code);
CREATE INDEX iptc_country_name ON iptc (country_name);
CREATE INDEX iptc_headline ON iptc (headline);
CREATE INDEX iptc_subject ON iptc (subject);
CREATE INDEX iptc_category ON iptc (category);
CREATE INDEX iptc_writer ON iptc (writer);
CREATE INDEX iptc_supp_category ON iptc (supp_category);
CREATE INDEX iptc_date_created ON iptc (date_created);
CREATE INDEX iptc_sub_location ON iptc (sub_location);
CREATE INDEX iptc_source ON iptc (source);
CREATE INDEX iptc_job_title ON iptc (job_title);
CREATE INDEX iptc_special_instructions ON iptc (special_instructions);
CREATE INDEX iptc_credit ON iptc (credit);
CREATE INDEX tag_tag_name ON tag (tag_name);
